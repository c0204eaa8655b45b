#pragma once

#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallywick::test_support {

// A private CA and a server certificate signed by it, as PEM files in a folder.
struct TestTlsIdentity {
    std::filesystem::path ca_cert; // the trust anchor the client under test is given
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    std::string host_name;
};

// The server certificate names DNS:host_name and IP:127.0.0.1, nothing else; both
// are valid from an hour ago for a day.
TestTlsIdentity make_test_tls_identity(std::filesystem::path const& dir, std::string const& host_name);

// A private Dovecot on a free loopback port with implicit TLS (imaps only), one
// passwd-file user and a Maildir INBOX seeded by the test. Each fixture has its own
// folder, configuration and processes; the destructor stops the server.
// INTERNALDATE of a seeded message is its file's modification time. UIDs are given
// in seeding order, starting at 1, when the messages are seeded before start().
class DovecotFixture {
public:
    struct Options {
        std::string user { "tester@qq.com" };
        std::string password { "auth-code-1234" };
        std::string host_name { "imap.test.local" };
    };

    DovecotFixture();
    explicit DovecotFixture(Options options);
    ~DovecotFixture();
    DovecotFixture(DovecotFixture const&) = delete;
    DovecotFixture& operator=(DovecotFixture const&) = delete;

    // Whether the dovecot binary is installed.
    static bool available();

    // Delivers a raw message (CRLF or LF line ends) into INBOX; `seen` sets the
    // Seen flag. Allowed before and after start().
    void add_message(std::string const& raw, std::chrono::sys_seconds internal_date, bool seen = false);

    // Starts the server and waits until it accepts connections; throws
    // std::runtime_error with the server's log when it does not come up.
    void start();
    // `dovecot stop`, then waits for the master to end (killing it if it will not).
    void stop();
    bool running() const { return m_master > 0; }

    uint16_t port() const { return m_port; }
    std::string const& host_name() const { return m_options.host_name; }
    std::string const& user() const { return m_options.user; }
    std::string const& password() const { return m_options.password; }
    std::filesystem::path const& ca_file() const { return m_tls.ca_cert; }
    std::filesystem::path const& dir() const { return m_dir.path(); }
    // INBOX's Maildir folder (cur/, new/, tmp/ below it).
    std::filesystem::path maildir() const;
    // File names in cur/, sorted (their ":2,<flags>" suffix shows the flags).
    std::vector<std::string> message_files() const;
    std::string log_text() const;

private:
    void write_config();
    bool try_start();

    Options m_options;
    TempDir m_dir;
    TestTlsIdentity m_tls;
    uint16_t m_port { 0 };
    pid_t m_master { -1 };
    uid_t m_mail_uid { 0 };
    gid_t m_mail_gid { 0 };
    std::string m_internal_user;
    std::string m_login_user;
    unsigned m_sequence { 0 };
};

// A free TCP port on 127.0.0.1 (bound to port 0 and released).
uint16_t free_loopback_port();

}
