// platform/: operating-system services behind small interfaces (secret store,
// window shell, the system opener), with their Linux implementations under linux/;
// the rest of the program sees only the interfaces.
#pragma once

#include "core/failure.h"

#include <memory>
#include <optional>
#include <string>

namespace tallywick::platform {

// No secret store can be reached (no session bus, no Secret Service, a locked keyring
// that cannot be unlocked). Saving a secret must then fail: it is never written in
// the clear instead.
class SecretStoreUnavailable : public core::Failure {
public:
    explicit SecretStoreUnavailable(std::string const& detail);
};

// The store was reachable but refused the operation.
class SecretStoreError : public core::Failure {
public:
    explicit SecretStoreError(std::string const& detail);
};

inline constexpr char const* SECRET_STORE_UNAVAILABLE = "SECRET_STORE_UNAVAILABLE";
inline constexpr char const* SECRET_STORE_FAILED = "SECRET_STORE_FAILED";

// A keyed store that keeps secrets outside every file, addressed by a service name
// and an account name. Implementations are thread-safe.
//
// Linux: the desktop's Secret Service through libsecret
// (platform/linux/secret_store_libsecret.cpp), generic schema with the attributes
// "service" and "username". macOS: the login keychain as generic passwords
// (platform/macos/secret_store_keychain.cpp, not built yet). Windows keeps no keyed
// store: secrets are sealed with DPAPI for the current user and the sealed bytes
// stand in the settings file (platform/windows/secret_seal_dpapi.cpp, not built yet);
// there system_secret_store() answers nullptr.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Stores the secret, replacing an earlier one under the same names.
    // Throws SecretStoreUnavailable or SecretStoreError.
    virtual void store(std::string const& service, std::string const& account, std::string const& secret) = 0;

    // The secret, or nullopt when there is no entry. Throws when the store fails.
    virtual std::optional<std::string> lookup(std::string const& service, std::string const& account) = 0;

    // Deletes the entry; true when one was deleted. Throws when the store fails.
    virtual bool remove(std::string const& service, std::string const& account) = 0;
};

// The platform's store, shared by the whole process.
std::shared_ptr<SecretStore> system_secret_store();

}
