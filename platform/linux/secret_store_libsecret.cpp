// The desktop's Secret Service (gnome-keyring, KWallet's bridge, ...) through libsecret.

#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace tallywick::platform {

SecretStoreUnavailable::SecretStoreUnavailable(std::string const& detail)
    : core::Failure("SecretStoreUnavailable", SECRET_STORE_UNAVAILABLE,
        "系统密钥存储不可用，无法安全保存授权码和 API Key。",
        "System secret store is unavailable: " + detail)
{
}

SecretStoreError::SecretStoreError(std::string const& detail)
    : core::Failure("SecretStoreError", SECRET_STORE_FAILED,
        "系统密钥存储操作失败，授权码和 API Key 未能保存。",
        "System secret store failed: " + detail)
{
}

namespace {

// The generic schema with the usual "service"/"username" pair. Lookups ignore the
// schema name, so entries written by other clients (without "xdg:schema") are found.
SecretSchema const* generic_schema()
{
    static SecretSchema const schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "username", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &schema;
}

struct ErrorHolder {
    GError* error { nullptr };
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    GError** out()
    {
        if (error) {
            g_error_free(error);
            error = nullptr;
        }
        return &error;
    }
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

// Failures that mean no store can be reached (as opposed to the store refusing).
bool means_unreachable(GError const* error)
{
    return error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR
        || (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
}

class LibsecretSecretStore final : public SecretStore {
public:
    void store(std::string const& service, std::string const& account, std::string const& secret) override
    {
        std::string label = "Password for '" + account + "' on '" + service + "'";
        run([&](GError** error) {
            gboolean ok = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                secret.c_str(), nullptr, error, "service", service.c_str(), "username", account.c_str(), nullptr);
            if (!ok && !*error)
                throw SecretStoreError("storing was refused");
        });
    }

    std::optional<std::string> lookup(std::string const& service, std::string const& account) override
    {
        std::optional<std::string> result;
        run([&](GError** error) {
            gchar* found = secret_password_lookup_sync(generic_schema(), nullptr, error, "service", service.c_str(),
                "username", account.c_str(), nullptr);
            if (found) {
                result = std::string(found);
                secret_password_free(found);
            }
        });
        return result;
    }

    bool remove(std::string const& service, std::string const& account) override
    {
        bool removed = false;
        run([&](GError** error) {
            removed = secret_password_clear_sync(generic_schema(), nullptr, error, "service", service.c_str(),
                "username", account.c_str(), nullptr);
        });
        return removed;
    }

private:
    // Runs one libsecret call on a live session bus.
    template<typename Call>
    void run(Call const& call)
    {
        std::lock_guard lock(m_mutex);
        std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus { session_bus(), &g_object_unref };
        ErrorHolder error;
        call(error.out());
        if (!error.error)
            return;
        if (means_unreachable(error.error))
            throw SecretStoreUnavailable(error.message());
        throw SecretStoreError(error.message());
    }

    // The process's session bus, which libsecret shares. GLib keeps one per process;
    // once it is closed (the desktop session ended) no store is reachable any more.
    static GDBusConnection* session_bus()
    {
        ErrorHolder error;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
        if (!bus)
            throw SecretStoreUnavailable("no session bus: " + error.message());
        // The bus going away must not end the application.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        if (g_dbus_connection_is_closed(bus)) {
            g_object_unref(bus);
            throw SecretStoreUnavailable("the session bus connection is closed");
        }
        return bus;
    }

    std::mutex m_mutex;
};

}

std::shared_ptr<SecretStore> system_secret_store()
{
    static std::shared_ptr<SecretStore> const store = std::make_shared<LibsecretSecretStore>();
    return store;
}

}
