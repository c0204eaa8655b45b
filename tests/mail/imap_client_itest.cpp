// The IMAP client against a real Dovecot (TLS, LOGIN) and the scripted server
// (response shapes and faults Dovecot will not produce).

#include "mail/imap_client.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tallywick;
using namespace std::chrono_literals;
using test_support::ScriptedImapServer;
using Reply = ScriptedImapServer::Reply;
using Command = ScriptedImapServer::Command;

namespace {

// The client is still given the server's name, which is what the certificate is checked against,
// while connect_address decides where the socket goes. That lets made-up names such as
// other.test.local reach a loopback server without DNS.
mail::ImapClientOptions loopback_options(std::filesystem::path const& ca, std::string connect_address = "127.0.0.1")
{
    mail::ImapClientOptions options;
    options.ca_file = ca.string();
    options.connect_address = std::move(connect_address);
    return options;
}

// Returns a marker when nothing is thrown, so success and failure can both be checked with one
// string comparison. Only ImapError is caught; another exception type escapes and fails the test.
std::string error_of(std::function<void()> const& action)
{
    try {
        action();
    } catch (mail::ImapError const& error) {
        return error.what();
    }
    return "<no error>";
}

}

TEST(ImapTls, VerifiesTheChainAndTheHostName)
{
    test_support::DovecotFixture dovecot;
    dovecot.start();
    test_support::TempDir other;
    // A second CA that issues for the same host name: with it, only the unknown issuer can be the
    // reason for a failure, not the name.
    auto stranger = test_support::make_test_tls_identity(other / "tls", dovecot.host_name());

    // The first two rows must connect, by name and by address. The others each spoil one thing,
    // the name or the trusted issuer, and expect the matching reason.
    struct Case {
        char const* label;
        std::string host;
        std::string ca;
        std::string connect_address;
        char const* error; // empty when the connection must succeed
    } const cases[] = {
        { "name on the certificate", dovecot.host_name(), dovecot.ca_file(), "127.0.0.1", "" },
        { "address on the certificate", "127.0.0.1", dovecot.ca_file(), "", "" },
        { "another name", "other.test.local", dovecot.ca_file(), "127.0.0.1", "hostname mismatch" },
        { "another CA", dovecot.host_name(), stranger.ca_cert, "127.0.0.1", "unable to get local issuer certificate" },
        { "system store only", dovecot.host_name(), "", "127.0.0.1", "unable to get local issuer certificate" },
    };
    for (auto const& c : cases) {
        mail::ImapClient client(c.host, dovecot.port(), loopback_options(c.ca, c.connect_address));
        std::string error = error_of([&] { client.open(); });
        if (*c.error == '\0') {
            EXPECT_EQ(error, "<no error>") << c.label;
            EXPECT_TRUE(client.is_open()) << c.label;
            // A login after open shows that the verified connection also carries commands, not
            // only that the handshake ended.
            auto login = client.login(dovecot.user(), dovecot.password());
            EXPECT_TRUE(login.ok()) << c.label;
            client.logout();
        } else {
            // Only the reason is searched for, so the text around it may change. The full message
            // is printed when the search fails.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
            EXPECT_FALSE(client.is_open()) << c.label;
        }
        // Holds on both paths: after a refused open, and after logout has closed a good
        // connection.
        EXPECT_FALSE(client.is_open()) << c.label;
    }
}

TEST(ImapTls, TheSystemStoreHonoursSslCertFile)
{
    test_support::DovecotFixture dovecot;
    dovecot.start();
    char const* previous = std::getenv("SSL_CERT_FILE");
    // Copied because setenv may invalidate the pointer from getenv. The pointer itself is used
    // later only to tell a variable that was set from one that was not, which decides between
    // restoring and unsetting it.
    std::string saved = previous ? previous : "";
    ::setenv("SSL_CERT_FILE", dovecot.ca_file().c_str(), 1);
    mail::ImapClient client(dovecot.host_name(), dovecot.port(), loopback_options(""));
    // The outcome is stored first and checked after the variable is restored, so a failed open
    // does not leave the changed value behind for later tests in this process.
    std::string error = error_of([&] { client.open(); });
    if (previous)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(error, "<no error>");
    EXPECT_TRUE(client.is_open());
}

TEST(ImapLogin, QuotesSpecialCharactersForDovecot)
{
    test_support::DovecotFixture::Options options;
    // The password is pa"ss\wo rd, with a quote, a backslash and a space. Inside an IMAP quoted
    // string the first two need a backslash in front, and the space must not end the argument.
    options.password = "pa\"ss\\wo rd";
    test_support::DovecotFixture dovecot(options);
    dovecot.start();

    mail::ImapClient client(dovecot.host_name(), dovecot.port(), loopback_options(dovecot.ca_file()));
    client.open();
    // The wrong password is the right one without its last part, from the space on. If the client
    // cut arguments at a space, both attempts would send the same text and could not end
    // differently.
    auto wrong = client.login(dovecot.user(), "pa\"ss\\wo");
    EXPECT_EQ(wrong.status, "NO");
    EXPECT_EQ(wrong.code, "AUTHENTICATIONFAILED");
    // NO is a complete answer to the command, so the connection stays usable and the next login
    // goes over the same one.
    EXPECT_FALSE(client.is_broken());
    auto right = client.login(dovecot.user(), dovecot.password());
    EXPECT_TRUE(right.ok()) << dovecot.log_text();
    EXPECT_TRUE(client.examine("INBOX").ok());
    client.logout();
}

TEST(ImapLogin, RefusesLineBreaksAndSendsEightBitAsLiterals)
{
    ScriptedImapServer server;
    server.start();
    mail::ImapClient client(server.host_name(), server.port(), loopback_options(server.ca_file()));
    client.open();
    // A line break would end the LOGIN line and let the rest be read as another command; the first
    // value even brings its own tag. The third is built with a length of 5 so that its NUL byte is
    // kept.
    for (std::string bad : { std::string("code\r\nTW0009 LOGOUT"), std::string("code\n"), std::string("co\0de", 5) }) {
        EXPECT_THROW(client.login("user@qq.com", bad), mail::ImapError);
        EXPECT_THROW(client.login(bad, "code"), mail::ImapError);
    }
    // The refusal comes before anything is written: the connection is still in step and the server
    // has seen no LOGIN, although six were tried.
    EXPECT_FALSE(client.is_broken());
    EXPECT_TRUE(server.received("LOGIN").empty());

    auto response = client.login("用户@qq.com", "code");
    EXPECT_TRUE(response.ok());
    auto logins = server.received("LOGIN");
    ASSERT_EQ(logins.size(), 1u);
    // The two arguments travel in different forms. The user name has bytes above 127 and goes as a
    // literal, which the server records without quotes; the plain ASCII password goes as a quoted
    // string.
    EXPECT_EQ(logins[0].arguments, "用户@qq.com \"code\"");
    client.logout();
}

TEST(ImapResponses, LiteralsQuotedStringsAndInterleavedUpdates)
{
    ScriptedImapServer server;
    std::string header_bytes;
    // The reply is put together when the command arrives, because the false completion line needs
    // the command's real tag. The header bytes are kept outside the handler for comparison with
    // what the client parsed.
    server.on("UID FETCH", [&](Command const& c) {
        // The literal holds CRLFs and a line that looks like this command's completion.
        header_bytes = "Date: Mon, 1 Apr 2024 00:30:00 +0800\r\n" + c.tag + " OK fake completion\r\n\r\n";
        std::string bytes;
        // Message 1 gets two FETCH lines, this one and the next. They must be merged by sequence
        // number, which is why five lines give four records below.
        bytes += "* 1 FETCH (FLAGS (\\Seen))\r\n";
        // UID follows the body here and precedes it in the next line, so items have to be found by
        // name and not by position.
        bytes += "* 1 FETCH (BODY[HEADER.FIELDS (DATE)] " + ScriptedImapServer::literal(header_bytes)
            + " UID 10 INTERNALDATE \" 1-Apr-2024 00:30:00 +0800\")\r\n";
        // NIL and the empty quoted string on the next line both lack text but must stay
        // distinguishable, as Kind::Nil and Kind::String.
        bytes += "* 2 FETCH (UID 11 BODY[HEADER.FIELDS (DATE)] NIL INTERNALDATE \"01-Apr-2024 00:30:00 +0000\")\r\n";
        bytes += "* 3 FETCH (UID 12 BODY[HEADER.FIELDS (DATE)] \"\")\r\n";
        bytes += "* 4 FETCH (UID 13 X-NOTE \"say \\\"hi\\\" \\\\ there\" BODY[HEADER.FIELDS (DATE)] {0}\r\n)\r\n";
        // A server may announce mailbox changes in the middle of an answer. This line must neither
        // become a fetch record nor end the command.
        bytes += "* 5 EXISTS\r\n";
        bytes += ScriptedImapServer::tagged(c);
        return Reply { bytes };
    });
    server.on("UID SEARCH", [](Command const& c) {
        // Each SEARCH line gives its own entry in search_lines, and the one without numbers gives
        // an empty string.
        return Reply { "* SEARCH 1 2\r\n* SEARCH 3\r\n* SEARCH\r\n" + ScriptedImapServer::tagged(c) };
    });
    server.start();
    mail::ImapClient client(server.host_name(), server.port(), loopback_options(server.ca_file()));
    client.open();

    auto fetch = client.uid_fetch("10:13", "(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (DATE)])");
    ASSERT_TRUE(fetch.ok());
    ASSERT_EQ(fetch.fetches.size(), 4u);
    auto const& first = fetch.fetches[0];
    EXPECT_EQ(first.sequence, 1u);
    // find returns a pointer that is null when an item is absent, so it is asserted before it is
    // used.
    ASSERT_NE(first.find("UID"), nullptr);
    EXPECT_EQ(first.find("UID")->text, "10");
    ASSERT_NE(first.find("BODY[HEADER.FIELDS (DATE)]"), nullptr);
    EXPECT_EQ(first.find("BODY[HEADER.FIELDS (DATE)]")->text, header_bytes);
    // The space before the single-digit day is part of the quoted value and must not be trimmed.
    EXPECT_EQ(first.find("INTERNALDATE")->text, " 1-Apr-2024 00:30:00 +0800");
    ASSERT_NE(first.find("FLAGS"), nullptr);
    EXPECT_EQ(first.find("FLAGS")->items.at(0).text, "\\Seen");
    EXPECT_EQ(fetch.fetches[1].find("BODY[HEADER.FIELDS (DATE)]")->kind, mail::ImapValue::Kind::Nil);
    EXPECT_EQ(fetch.fetches[2].find("BODY[HEADER.FIELDS (DATE)]")->kind, mail::ImapValue::Kind::String);
    EXPECT_EQ(fetch.fetches[2].find("BODY[HEADER.FIELDS (DATE)]")->text, "");
    EXPECT_EQ(fetch.fetches[3].find("X-NOTE")->text, "say \"hi\" \\ there");
    EXPECT_EQ(fetch.fetches[3].find("BODY[HEADER.FIELDS (DATE)]")->text, "");

    // The fake completion inside the literal did not end the command early.
    auto search = client.uid_search("ALL");
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(search.search_lines, (std::vector<std::string> { "1 2", "3", "" }));
    client.logout();
}

TEST(ImapResponses, LiteralsOverTheCapOrBudgetAreDiscardedNotBuffered)
{
    ScriptedImapServer server;
    server.on("UID FETCH", [](Command const& c) {
        // The three bodies have 100, 40 and 40 bytes, chosen around the cap of 64 set below and
        // the budget of 50 passed to the second fetch.
        std::string bytes = "* 1 FETCH (UID 1 RFC822 " + ScriptedImapServer::literal(std::string(100, 'a')) + ")\r\n";
        bytes += "* 2 FETCH (UID 2 RFC822 " + ScriptedImapServer::literal(std::string(40, 'b')) + ")\r\n";
        bytes += "* 3 FETCH (UID 3 RFC822 " + ScriptedImapServer::literal(std::string(40, 'c')) + ")\r\n";
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    server.start();
    auto options = loopback_options(server.ca_file());
    options.max_literal_bytes = 64;
    mail::ImapClient client(server.host_name(), server.port(), options);
    client.open();

    // A discarded body keeps its place in the record: it is marked oversized and has no text. None
    // of the three is empty on the server, so empty text here means discarded.
    auto check = [](mail::ImapResponse const& response, std::vector<bool> kept) {
        ASSERT_EQ(response.fetches.size(), kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            auto const* body = response.fetches[i].find("RFC822");
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(body->oversized, !kept[i]) << i;
            EXPECT_EQ(body->text.empty(), !kept[i]) << i;
        }
    };
    // With the cap alone, 100 is over 64 and is dropped, while both 40s stay. With the budget, the
    // dropped 100 uses none of the 50; the first 40 leaves 10, too little for the second.
    check(client.uid_fetch("1:3", "(UID RFC822)"), { false, true, true });
    // A budget of 50 bytes keeps the first literal that fits and discards the next.
    check(client.uid_fetch("1:3", "(UID RFC822)", 50), { false, true, false });
    // Discarded bytes still have to be read off the connection. If some were left, NOOP would find
    // body text where its answer should be.
    EXPECT_FALSE(client.is_broken());
    EXPECT_TRUE(client.raw_command("NOOP").ok());
    client.logout();
}

TEST(ImapConnection, AStalledServerTimesOutAndLaterCommandsFailAtOnce)
{
    ScriptedImapServer server;
    // The server takes the command, sends nothing and keeps the connection open, so only the
    // client's own read timeout can end the wait.
    server.on("EXAMINE", [](Command const&) { return Reply { "", Reply::After::Stall }; });
    server.start();
    auto options = loopback_options(server.ca_file());
    options.read_timeout = 200ms;
    mail::ImapClient client(server.host_name(), server.port(), options);
    client.open();
    EXPECT_TRUE(client.login("a@qq.com", "code").ok());
    EXPECT_NE(error_of([&] { client.examine("INBOX"); }).find("timed out"), std::string::npos);
    // After a timeout the answer may still arrive and would then be taken for the answer to a
    // later command. The connection is therefore given up for good.
    EXPECT_TRUE(client.is_broken());
    EXPECT_EQ(error_of([&] { client.uid_search("ALL"); }), "IMAP connection is broken");
    // logout also reports the broken connection, yet it must still close it, as the next check
    // shows.
    EXPECT_EQ(error_of([&] { client.logout(); }), "IMAP connection is broken");
    EXPECT_FALSE(client.is_open());
    // Neither command reached the server: both failed before writing, not after a second wait.
    EXPECT_TRUE(server.received("UID SEARCH").empty());
    EXPECT_TRUE(server.received("LOGOUT").empty());
}

TEST(ImapConnection, FramingErrorsBreakTheConnection)
{
    // Each reply breaks the framing in its own way. Two lines start with neither a star nor the
    // command's tag, one has the right tag with an unknown status, one promises 50 literal bytes
    // and sends 5. The last is otherwise well formed, but its first line of 5009 bytes is over the
    // 4096 cap.
    struct Case {
        char const* label;
        std::function<std::string(Command const&)> reply;
    } const cases[] = {
        { "untagged garbage", [](Command const&) { return std::string("garbage without a star\r\n"); } },
        { "another tag", [](Command const&) { return std::string("XX01 OK not ours\r\n"); } },
        { "bad status", [](Command const& c) { return c.tag + " MAYBE done\r\n"; } },
        { "closed inside a literal", [](Command const&) { return std::string("* 1 FETCH (UID 1 RFC822 {50}\r\nshort"); } },
        { "a line over the cap", [](Command const& c) { return "* SEARCH " + std::string(5000, '1') + "\r\n" + c.tag + " OK\r\n"; } },
    };
    for (auto const& c : cases) {
        // A new server and client for each row, since the previous connection is broken and the
        // handler belongs to one case.
        ScriptedImapServer server;
        auto reply = c.reply;
        // Closing after the reply keeps the rows short: a client that wanted more input meets the
        // end of the connection instead of waiting for its read timeout.
        server.on("UID FETCH", [reply](Command const& command) { return Reply { reply(command), Reply::After::Close }; });
        server.start();
        auto options = loopback_options(server.ca_file());
        options.max_line_bytes = 4096;
        mail::ImapClient client(server.host_name(), server.port(), options);
        client.open();
        EXPECT_THROW(client.uid_fetch("1", "(UID RFC822)"), mail::ImapError) << c.label;
        EXPECT_TRUE(client.is_broken()) << c.label;
        // The exact message shows that the failure is remembered, and that NOOP is refused because
        // of the earlier error.
        EXPECT_EQ(error_of([&] { client.raw_command("NOOP"); }), "IMAP connection is broken") << c.label;
    }
}

TEST(ImapConnection, LogoutIsBoundedAndClosesAnyway)
{
    ScriptedImapServer server;
    server.on("LOGOUT", [](Command const&) { return Reply { "", Reply::After::Stall }; });
    server.start();
    auto options = loopback_options(server.ca_file());
    // logout has a time limit separate from read_timeout, so a silent server can be left quickly
    // even when ordinary reads may wait longer.
    options.logout_timeout = 300ms;
    mail::ImapClient client(server.host_name(), server.port(), options);
    client.open();
    // The timeout is reported to the caller, but the connection is closed all the same, and LOGOUT
    // is sent once without a retry.
    EXPECT_NE(error_of([&] { client.logout(); }).find("timed out"), std::string::npos);
    EXPECT_FALSE(client.is_open());
    EXPECT_EQ(server.received("LOGOUT").size(), 1u);
}

TEST(ImapConnection, ServersThatNeverGreetOrRefuseFailTheOpen)
{
    // A listener nobody accepts on: TCP completes, TLS never starts.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname below reads back which.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here the kernel completes TCP connections by itself, up to the backlog, although nobody
    // calls accept.
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    test_support::TempDir dir;
    auto tls = test_support::make_test_tls_identity(dir / "tls", "imap.test.local");
    auto options = loopback_options(tls.ca_cert);
    // The limit must cover more than the TCP connect, which succeeds here at once; the wait is in
    // the TLS handshake.
    options.connect_timeout = 300ms;
    mail::ImapClient quiet("imap.test.local", ntohs(addr.sin_port), options);
    EXPECT_NE(error_of([&] { quiet.open(); }).find("timed out"), std::string::npos);
    EXPECT_FALSE(quiet.is_open());
    ::close(silent);

    ScriptedImapServer refusing;
    // A BYE in place of the usual greeting means that the server turns the client away before any
    // command.
    refusing.set_greeting("* BYE too many connections");
    refusing.start();
    mail::ImapClient refused(refusing.host_name(), refusing.port(), loopback_options(refusing.ca_file()));
    // A fixed message: the server's own words, "too many connections", are not part of it.
    EXPECT_EQ(error_of([&] { refused.open(); }), "IMAP server refused the connection");
    EXPECT_FALSE(refused.is_open());

    // Nothing listens on a port just released.
    mail::ImapClient nobody("imap.test.local", test_support::free_loopback_port(), options);
    // A refused connect is reported differently from one that ran out of time, so the two causes
    // can be told apart.
    EXPECT_NE(error_of([&] { nobody.open(); }).find("could not connect"), std::string::npos);
}

TEST(ImapConnection, AHostNameLookupThatNeverAnswersIsBoundedByTheConnectTimeOut)
{
    // The lookup hangs until the test lets it go, well after the open gave up.
    auto release = std::make_shared<std::promise<void>>();
    // The future and the counter are shared and captured by value, so a lookup that outlives the
    // open, or even the test's variables, still has valid state to use.
    std::shared_future<void> released = release->get_future().share();
    auto asked = std::make_shared<std::atomic<int>>(0);
    mail::ImapClientOptions options;
    options.connect_timeout = 200ms;
    // Takes the place of getaddrinfo with the same parameters. It blocks until the promise is
    // fulfilled, so the open can return earlier only by giving up on it.
    options.resolve = [released, asked](char const*, char const*, addrinfo const*, addrinfo** found) {
        ++*asked;
        released.wait();
        *found = nullptr;
        return EAI_AGAIN;
    };
    mail::ImapClient client("imap.hanging.example", 993, options);
    EXPECT_EQ(error_of([&] { client.open(); }), "could not resolve the IMAP server: the lookup timed out");
    EXPECT_FALSE(client.is_open());
    // The lookup was asked for once; its timeout does not lead to a second attempt within the same
    // open.
    EXPECT_EQ(asked->load(), 1);
    // Lets the blocked lookup finish. This comes after the checks, so the open cannot have been
    // helped by a late answer.
    release->set_value();

    // An answer within the time still connects as before.
    ScriptedImapServer server;
    server.start();
    auto answered = loopback_options(server.ca_file());
    // Passes the question on to the real resolver, which shows that a replaced lookup also works
    // when it answers in time.
    answered.resolve = [](char const* host, char const* service, addrinfo const* hints, addrinfo** found) {
        return ::getaddrinfo(host, service, hints, found);
    };
    mail::ImapClient connected(server.host_name(), server.port(), answered);
    connected.open();
    EXPECT_TRUE(connected.is_open());
}

TEST(ImapConnection, HostileAnswersCannotMakeTheClientReadOrHoldWithoutBound)
{
    // Builds "a a a" for a count of 3. One value costs two bytes on the wire, so a short line can
    // make the parser create very many of them.
    auto tiny_atoms = [](size_t count) {
        std::string list;
        for (size_t i = 0; i < count; ++i)
            list += i ? " a" : "a";
        return list;
    };
    struct Case {
        char const* label;
        std::function<std::string(Command const&)> reply;
        char const* error; // empty when the answer must be accepted
    } const cases[] = {
        // IMAP numbers are 32-bit: a bigger literal is not something to read and discard.
        { "a literal beyond 32 bits", [](Command const&) { return std::string("* 1 FETCH (UID 1 RFC822 {99999999999999}\r\nxx"); },
            "IMAP literal size out of range" },
        // One line under the line cap whose values would take far more memory than the line.
        { "a line of one-letter atoms", [&](Command const& c) { return "* 1 FETCH (UID 1 FLAGS (" + tiny_atoms(30000) + "))\r\n" + c.tag + " OK\r\n"; },
            "IMAP response too large" },
        { "answers for endless messages",
            [](Command const& c) {
                std::string bytes;
                // Here no single line is long; the number of records is what grows.
                for (int n = 1; n <= 3000; ++n)
                    bytes += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " FLAGS (\\Seen))\r\n";
                return bytes + c.tag + " OK\r\n";
            },
            "IMAP response too large" },
        { "endless SEARCH lines",
            [](Command const& c) {
                std::string bytes;
                // Each line is 2011 bytes with its ending, far under the line cap, but forty of
                // them come to 80440.
                for (int n = 0; n < 40; ++n)
                    bytes += "* SEARCH " + std::string(2000, '7') + "\r\n";
                return bytes + c.tag + " OK\r\n";
            },
            "IMAP response too large" },
        { "an ordinary answer",
            [&](Command const& c) {
                std::string bytes;
                // Twenty records with five flags each, the count that is checked after the fetch.
                for (int n = 1; n <= 20; ++n)
                    bytes += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " FLAGS (" + tiny_atoms(5) + "))\r\n";
                return bytes + c.tag + " OK\r\n";
            },
            "" },
    };
    for (auto const& c : cases) {
        ScriptedImapServer server;
        auto reply = c.reply;
        // The server stalls after its reply instead of closing. A client that went on reading
        // would end with a timeout message and not the expected one, so the refusal must come from
        // the limits.
        server.on("UID FETCH", [reply](Command const& command) { return Reply { reply(command), Reply::After::Stall }; });
        server.start();
        auto options = loopback_options(server.ca_file());
        options.max_line_bytes = 64 * 1024;
        options.read_timeout = 2s;
        mail::ImapClient client(server.host_name(), server.port(), options);
        client.open();
        // Stays 0 when uid_fetch throws, because the assignment is then never reached.
        size_t records = 0;
        std::string error = error_of([&] { records = client.uid_fetch("1:*", "(UID FLAGS)").fetches.size(); });
        if (*c.error == '\0') {
            EXPECT_EQ(error, "<no error>") << c.label;
            EXPECT_EQ(records, 20u) << c.label;
            EXPECT_FALSE(client.is_broken()) << c.label;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
            // The rest of a refused answer is left unread, so what follows on the connection can
            // no longer be matched to a command.
            EXPECT_TRUE(client.is_broken()) << c.label;
        }
        client.close();
    }
}
