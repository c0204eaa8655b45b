#pragma once

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <sys/types.h>

namespace tallywick::test_support {

// Sets an environment variable of this process while it lives (removes it for
// nullopt) and puts the earlier value back afterwards.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, std::optional<std::string> value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(ScopedEnvironmentVariable const&) = delete;
    ScopedEnvironmentVariable& operator=(ScopedEnvironmentVariable const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// A real Secret Service for the test process: a private session bus from
// dbus-run-session with gnome-keyring-daemon's secrets component, its keyring unlocked
// and kept in a fresh folder. While it lives, this process talks to that bus.
//
// GLib keeps one session bus connection per process: once one session has ended, a
// later one in the same process is not reached. Tests share one session through
// shared_secret_service_session(), and a test that needs its own bus (or none) runs
// in a fresh process (a death test in the "threadsafe" style).
// The daemons die with the thread that started them, also when the test crashes.
class SecretServiceSession {
public:
    // Throws std::runtime_error (with the daemon's output) when it does not come up.
    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(SecretServiceSession const&) = delete;
    SecretServiceSession& operator=(SecretServiceSession const&) = delete;

    std::string const& bus_address() const { return m_bus_address; }

    // The secret the service holds under the generic schema's "service"/"username",
    // read with secret-tool: a view independent of the product's own client.
    std::optional<std::string> lookup(std::string const& service, std::string const& account) const;
    // Stores a secret the same way, as another client of the service would.
    void store(std::string const& service, std::string const& account, std::string const& secret) const;

    // Ends the bus and the daemon; the destructor does it when not done before.
    void stop();

private:
    std::string daemon_output() const;

    TempDir m_dir;
    std::string m_bus_address;
    pid_t m_pid { -1 };
    std::optional<ScopedEnvironmentVariable> m_address;
};

// The process's one session, started on first use and stopped at exit. Start it from
// the test's main thread.
SecretServiceSession& shared_secret_service_session();

}

// Runs the body in a fresh process of the test binary (one that has never reached a
// session bus); the test fails when any expectation inside fails.
#define TW_IN_FRESH_PROCESS(body)                                         \
    do {                                                                  \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                   \
        EXPECT_EXIT(                                                      \
            {                                                             \
                body;                                                     \
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);        \
            },                                                            \
            ::testing::ExitedWithCode(0), "");                            \
    } while (false)
