#pragma once

#include "tests/support/dovecot_fixture.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::test_support {

// A loopback IMAP server over implicit TLS that answers each command from a script:
// for the faults a real server will not produce (UIDs left out of an answer, a SEARCH
// token with a letter, a NO to ID, a connection that stalls). It serves one client
// connection at a time on its own thread.
class ScriptedImapServer {
public:
    struct Command {
        std::string tag;
        std::string name;      // upper case, "UID FETCH" style for UID commands
        std::string arguments; // the rest of the line, literals inlined
        std::string line;      // the whole command as received, literals inlined
    };

    struct Reply {
        enum class After { Continue, Close, Stall };
        std::string bytes;
        After after { After::Continue };
    };

    using Handler = std::function<Reply(Command const&)>;

    explicit ScriptedImapServer(std::string host_name = "imap.test.local");
    ~ScriptedImapServer();
    ScriptedImapServer(ScriptedImapServer const&) = delete;
    ScriptedImapServer& operator=(ScriptedImapServer const&) = delete;

    // Replaces the answer to a command name (set before start()).
    void on(std::string const& name, Handler handler);
    void set_greeting(std::string line) { m_greeting = std::move(line); }

    void start();
    void stop();

    uint16_t port() const { return m_port; }
    std::string const& host_name() const { return m_tls.host_name; }
    std::filesystem::path const& ca_file() const { return m_tls.ca_cert; }

    // Everything received so far, in order.
    std::vector<Command> received() const;
    // Only the commands of one name.
    std::vector<Command> received(std::string const& name) const;

    // "{tag} OK done\r\n" and friends.
    static std::string tagged(Command const& command, std::string const& status = "OK", std::string const& text = "done");
    // "{n}\r\n" followed by the bytes.
    static std::string literal(std::string const& bytes);

private:
    void run();
    void serve(int fd);

    TempDir m_dir;
    TestTlsIdentity m_tls;
    std::string m_greeting { "* OK [CAPABILITY IMAP4rev1 ID] scripted server ready" };
    std::map<std::string, Handler> m_handlers;
    int m_listen_fd { -1 };
    int m_wake[2] { -1, -1 };
    uint16_t m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_client_fd { -1 };
    mutable std::mutex m_mutex;
    std::vector<Command> m_received;
    std::thread m_thread;
};

}
