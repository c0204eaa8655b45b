// The Linux secret store against a real Secret Service (gnome-keyring on a private bus).

#include "platform/secret_store.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tallywick::platform {
namespace {

using test_support::ScopedEnvironmentVariable;
using test_support::SecretServiceSession;
using test_support::shared_secret_service_session;
using test_support::TempDir;

constexpr char const* ACCOUNT = "Tallywick";

TEST(SecretStoreLibsecret, StoresLooksUpReplacesAndRemoves)
{
    // The session gives a second way to the same entries, so a value written through the store can
    // be checked without relying on the store's own lookup.
    auto& session = shared_secret_service_session();
    auto store = system_secret_store();
    std::string service = "Tallywick/" + std::string(64, 'a') + "/auth_code";

    EXPECT_EQ(store->lookup(service, ACCOUNT), std::nullopt);
    store->store(service, ACCOUNT, "第一个-secret");
    EXPECT_EQ(session.lookup(service, ACCOUNT), "第一个-secret");
    EXPECT_EQ(store->lookup(service, ACCOUNT), "第一个-secret");

    // Same service and account as before, so this must overwrite. A second entry would still be
    // found after the single remove below.
    store->store(service, ACCOUNT, "second");
    EXPECT_EQ(store->lookup(service, ACCOUNT), "second");
    // Replaced, not added: removing once leaves nothing behind.
    EXPECT_TRUE(store->remove(service, ACCOUNT));
    EXPECT_EQ(session.lookup(service, ACCOUNT), std::nullopt);
    EXPECT_EQ(store->lookup(service, ACCOUNT), std::nullopt);
    // The result of remove tells whether there was an entry: true the first time, false now that
    // nothing is left, without a failure.
    EXPECT_FALSE(store->remove(service, ACCOUNT));
}

TEST(SecretStoreLibsecret, EntriesAreKeptApartByServiceAndAccount)
{
    auto& session = shared_secret_service_session();
    auto store = system_secret_store();
    store->store("Tallywick/one/auth_code", ACCOUNT, "one");
    store->store("Tallywick/two/auth_code", ACCOUNT, "two");
    // Same service as the first entry but another account, written past the store under test.
    session.store("Tallywick/one/auth_code", "someone-else", "other");

    EXPECT_EQ(store->lookup("Tallywick/one/auth_code", ACCOUNT), "one");
    EXPECT_EQ(store->lookup("Tallywick/two/auth_code", ACCOUNT), "two");
    // Removing one entry must match on both service and account: the other service with this
    // account and this service with the other account both stay.
    EXPECT_TRUE(store->remove("Tallywick/one/auth_code", ACCOUNT));
    EXPECT_EQ(store->lookup("Tallywick/two/auth_code", ACCOUNT), "two");
    EXPECT_EQ(session.lookup("Tallywick/one/auth_code", "someone-else"), "other");
    store->remove("Tallywick/two/auth_code", ACCOUNT);
}

// Every operation fails with the typed failure when no store can be reached.
void expect_unavailable(SecretStore& store)
{
    std::vector<std::pair<char const*, std::function<void()>>> operations = {
        { "store", [&] { store.store("Tallywick/x/api_key", ACCOUNT, "secret"); } },
        { "lookup", [&] { (void)store.lookup("Tallywick/x/api_key", ACCOUNT); } },
        { "remove", [&] { (void)store.remove("Tallywick/x/api_key", ACCOUNT); } },
    };
    // Each operation has its own try block and ADD_FAILURE does not end the function, so one wrong
    // operation does not keep the others from being checked. The trace adds the operation's name
    // to any failure message.
    for (auto const& [name, operation] : operations) {
        SCOPED_TRACE(name);
        try {
            operation();
            ADD_FAILURE() << "no failure";
        } catch (SecretStoreUnavailable const& failure) {
            EXPECT_EQ(failure.reason_code(), SECRET_STORE_UNAVAILABLE);
            EXPECT_NE(failure.text().find("System secret store is unavailable"), std::string::npos);
            EXPECT_FALSE(failure.user_message().empty());
        } catch (std::exception const& other) {
            ADD_FAILURE() << "untyped failure: " << other.what();
        }
    }
}

// The two ways to have no bus: an address whose socket does not exist, or no address set.
struct NoBusCase {
    char const* name;
    bool dead_socket; // else no address at all
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NoBusCase. Without it a failing case would be printed as raw bytes.
void PrintTo(NoBusCase const& c, std::ostream* out)
{
    *out << c.name;
}

class SecretStoreWithoutBus : public ::testing::TestWithParam<NoBusCase> { };

TEST_P(SecretStoreWithoutBus, FailsWithTypedFailure)
{
    // The environment belongs to the whole process, so the changes are made apart from the process
    // in which the other tests use the shared session. For DeadSocket the address names a path in
    // a fresh folder where nothing listens; for NoAddress it stays empty and the variable is
    // passed as nullopt.
    TW_IN_FRESH_PROCESS({
        TempDir dir;
        // No autolaunch through X11 and no per-user bus socket to fall back on.
        ScopedEnvironmentVariable display("DISPLAY", std::nullopt);
        ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", dir.path().string());
        std::optional<std::string> address;
        if (GetParam().dead_socket)
            address = "unix:path=" + (dir / "no-bus-here").string();
        ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", address);
        expect_unavailable(*system_secret_store());
    });
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SecretStoreWithoutBus,
    ::testing::Values(NoBusCase { "DeadSocket", true }, NoBusCase { "NoAddress", false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SecretStoreLibsecret, ServiceGoingAwayFailsCleanly)
{
    // The store is made before the session, yet must reach it once it runs. The first store and
    // lookup prove that the connection worked, so the later failures come from stopping the
    // session and not from a store that never worked. The same store object is used before and
    // after the stop.
    TW_IN_FRESH_PROCESS({
        TempDir dir;
        ScopedEnvironmentVariable display("DISPLAY", std::nullopt);
        auto store = system_secret_store();
        SecretServiceSession session;
        store->store("Tallywick/a/auth_code", ACCOUNT, "kept");
        EXPECT_EQ(store->lookup("Tallywick/a/auth_code", ACCOUNT), "kept");
        session.stop();
        // The bus is gone: typed failures, and the process lives on.
        expect_unavailable(*store);
    });
}

}
}
