// The date scan and the batched download: against a real Dovecot for the day
// filter and read-only access, against the scripted server for omitted UIDs,
// malformed SEARCH answers, failing fetches and byte bounds.

#include "mail/imap_client.h"
#include "mail/mailbox_scanner.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/scripted_imap_server.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace tallywick;
using namespace tallywick::mail;
using namespace std::chrono_literals;
using test_support::ScriptedImapServer;
using Reply = ScriptedImapServer::Reply;
using Command = ScriptedImapServer::Command;

namespace {

// The client is still given the fixture's host name, while connect_address points the connection
// at loopback. The CA file lets it accept the certificate of the test server.
ImapClientOptions loopback_options(std::filesystem::path const& ca)
{
    ImapClientOptions options;
    options.ca_file = ca.string();
    options.connect_address = "127.0.0.1";
    return options;
}

// Gives the arrival times in UTC, eight hours behind the Shanghai day the scan filters by:
// utc(2024, 3, 31, 15) is 23:00 on 31 March there, and one hour later is already April.
date::sys_seconds utc(int y, unsigned m, unsigned d, int hour, int minute = 0)
{
    return date::sys_days { date::year { y } / m / d } + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

std::string message(std::optional<std::string> date_header, std::string const& subject)
{
    std::string raw;
    // Without a value there is no Date line at all, which is a different case from a Date line
    // that can't be read. The subject also forms the Message-ID, so callers give distinct
    // subjects.
    if (date_header)
        raw += "Date: " + *date_header + "\r\n";
    raw += "From: sender@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject + "@test>\r\n\r\n";
    raw += "Body of " + subject + "\r\n";
    return raw;
}

// The UIDs of a "UID FETCH <set> <items>" command (sets are comma-joined numbers).
std::vector<std::string> uids_of(Command const& command)
{
    // Splits at commas only. A range such as "1:5" would come back as one element, so the tests
    // rely on the scanner listing its UIDs one by one.
    std::string set = command.arguments.substr(0, command.arguments.find(' '));
    std::vector<std::string> out;
    std::stringstream stream(set);
    std::string uid;
    while (std::getline(stream, uid, ','))
        out.push_back(uid);
    return out;
}

// "3,4 (UID RFC822)" gives "(UID RFC822)". The handlers use this to tell size, header and body
// fetches apart.
std::string items_of(Command const& command)
{
    return command.arguments.substr(command.arguments.find(' ') + 1);
}

// INTERNALDATE is always noon of 1 April in Shanghai, inside the scanned range, so only the Date
// field can put such a message outside it. The UID doubles as the sequence number.
std::string header_answer(std::string const& uid, std::string const& date_header)
{
    std::string header = date_header.empty() ? "\r\n" : "Date: " + date_header + "\r\n\r\n";
    return "* " + uid + " FETCH (UID " + uid + " INTERNALDATE \"01-Apr-2024 12:00:00 +0800\" BODY[HEADER.FIELDS (DATE)] "
        + ScriptedImapServer::literal(header) + ")\r\n";
}

struct Events {
    std::vector<core::Json> all;
    MailboxScanner::DiagnosticCallback sink()
    {
        // The callback holds a pointer to this object, so an Events must outlive the scanner it is
        // given to and must not be moved meanwhile.
        return [this](core::Json const& event) { all.push_back(event); };
    }
    std::vector<core::Json> named(std::string const& name) const
    {
        std::vector<core::Json> out;
        for (auto const& e : all)
            if (e["event"] == name)
                out.push_back(e);
        return out;
    }
};

std::vector<std::string> uids_of(std::vector<MessageRef> const& refs)
{
    std::vector<std::string> out;
    for (auto const& ref : refs)
        out.push_back(ref.uid);
    return out;
}

// Members are destroyed in reverse order, so the client goes before the server it talks to. Tests
// set their handlers on the server first and then call connect().
class ScriptedScan : public ::testing::Test {
protected:
    void connect()
    {
        server.start();
        client = std::make_unique<ImapClient>(server.host_name(), server.port(), loopback_options(server.ca_file()));
        client->open();
        // A failed login ends connect() only, not the test that called it.
        ASSERT_TRUE(client->login("a@qq.com", "code").ok());
    }

    ScriptedImapServer server;
    std::unique_ptr<ImapClient> client;
    Events events;
};

}

TEST(DovecotScan, KeepsExactlyTheMessagesOfTheRangeByShanghaiDay)
{
    test_support::DovecotFixture dovecot;
    // The arrival time often disagrees with the Date field, to show which one decides. The third
    // seed arrived at 13:00 on 1 April in Shanghai, but its Date is one second before that day, so
    // it is dropped. Only a missing or unreadable Date falls back to the arrival time.
    struct Seed {
        std::optional<std::string> date_header;
        date::sys_seconds internal;
        bool kept;
    } const seeds[] = {
        { "Mon, 1 Apr 2024 00:30:00 +0800", utc(2024, 4, 1, 0), true },
        { "Sun, 31 Mar 2024 23:30:00 -0500", utc(2024, 4, 1, 5), true }, // Shanghai 1 Apr 12:30
        { "Sun, 31 Mar 2024 23:59:59 +0800", utc(2024, 4, 1, 5), false },
        { "Tue, 2 Apr 2024 16:30:00 +0000", utc(2024, 4, 2, 5), false }, // Shanghai 3 Apr 00:30
        { "Tue, 2 Apr 2024 15:59:59 +0000", utc(2024, 4, 2, 5), true },
        { "Tue, 2 Apr 2024 23:00:00 -0000", utc(2024, 4, 2, 5), true }, // no zone: Shanghai
        { "Tue, 2 Apr 2024 23:00:00 +0000", utc(2024, 4, 2, 5), false }, // UTC: 3 Apr
        { std::nullopt, utc(2024, 4, 1, 3), true },                      // INTERNALDATE 1 Apr 11:00
        { std::nullopt, utc(2024, 3, 31, 15), false },                   // INTERNALDATE 31 Mar 23:00
        { "someday soon", utc(2024, 4, 2, 10), true },
        { "someday soon", utc(2024, 4, 5, 10), false },
        { "Tue, 2 Apr 2024 20:00:00 CST", utc(2024, 4, 2, 5), true }, // China time, not US Central
        { "Mon, 1 Apr 2024 09:00:00 +0800", utc(2024, 4, 10, 5), true }, // the Date header wins
    };
    std::vector<std::string> expected;
    std::map<std::string, std::string> raw_by_uid;
    // The expected UIDs assume that the server numbers the messages from 1 in the order they were
    // added, so seed i has UID i + 1. Every message has its own subject, which makes a mix-up
    // visible in the byte comparison.
    for (size_t i = 0; i < std::size(seeds); ++i) {
        std::string raw = message(seeds[i].date_header, "m" + std::to_string(i + 1));
        dovecot.add_message(raw, seeds[i].internal);
        raw_by_uid[std::to_string(i + 1)] = raw;
        if (seeds[i].kept)
            expected.push_back(std::to_string(i + 1));
    }
    dovecot.start();
    ImapClient client(dovecot.host_name(), dovecot.port(), loopback_options(dovecot.ca_file()));
    client.open();
    ASSERT_TRUE(client.login(dovecot.user(), dovecot.password()).ok());

    Events events;
    MailboxScannerSettings settings;
    // Thirteen seeds in groups of four take four header fetches, the last one for a single
    // message.
    settings.header_batch_size = 4; // several header groups
    settings.message_batch_size = 3;
    MailboxScanner scanner(client, settings, events.sink());
    // The end day is excluded: messages of 1 and 2 April are kept, those of 3 April are not.
    auto refs = scanner.scan(date::year { 2024 } / 4 / 1, date::year { 2024 } / 4 / 3);
    EXPECT_EQ(uids_of(refs), expected);
    ASSERT_FALSE(refs.empty());
    EXPECT_TRUE(refs[0].message_date && refs[0].internal_date);
    // The date is carried in the Shanghai zone whatever offset the header was written with.
    EXPECT_EQ(refs[0].message_date->get_time_zone()->name(), "Asia/Shanghai");
    auto complete = events.named("imap_scan_complete");
    ASSERT_EQ(complete.size(), 1u);
    // "searched" counts the UIDs the search returned, "retained" those that passed the day filter.
    EXPECT_EQ(complete[0]["searched"], std::size(seeds));
    EXPECT_EQ(complete[0]["retained"], expected.size());
    EXPECT_TRUE(events.named("imap_fetch_failed").empty());

    // The download gives the messages byte for byte, three at a time.
    auto stream = scanner.iter_message_batches(expected);
    std::vector<std::string> downloaded;
    size_t batches = 0;
    while (auto batch = stream.next()) {
        ++batches;
        EXPECT_LE(batch->requested_uids.size(), 3u);
        EXPECT_TRUE(batch->unresolved_uids.empty());
        for (auto const& [uid, bytes] : batch->messages) {
            EXPECT_EQ(bytes, raw_by_uid[uid]) << uid;
            downloaded.push_back(uid);
        }
    }
    EXPECT_EQ(downloaded, expected);
    // Rounds up: eight kept messages, three at a time, make three batches of 3, 3 and 2.
    EXPECT_EQ(batches, (expected.size() + 2) / 3);
    // A Maildir file name carries its flags after ":2,". A message marked as seen would end in
    // ":2,S", so a name that stops right after the comma has no flag set.
    client.logout();

    // Read-only: nothing was marked seen.
    for (auto const& name : dovecot.message_files())
        EXPECT_EQ(name.substr(name.find(":2,")), ":2,") << name;
}

TEST_F(ScriptedScan, HeaderGroupsWithOmittedUidsAreRefetchedInHalvesOfTheMissing)
{
    std::vector<std::string> all;
    for (int i = 1; i <= 200; ++i)
        all.push_back(std::to_string(i));
    server.on("UID SEARCH", [&](Command const& c) {
        std::string line = "* SEARCH";
        for (auto const& uid : all)
            line += " " + uid;
        return Reply { line + "\r\n" + ScriptedImapServer::tagged(c) };
    });
    server.on("UID FETCH", [](Command const& c) {
        auto uids = uids_of(c);
        std::string bytes;
        for (auto const& uid : uids) {
            // 199 is left out of every answer. 50 and 120 are missing only from the answer to the
            // full set, so a smaller request recovers them.
            if (uid == "199" || (uids.size() == 200 && (uid == "50" || uid == "120")))
                continue; // left out of the answer
            // The multiples of ten from 10 to 200 are dated 1 March, which makes 20 messages out
            // of range.
            int n = std::stoi(uid);
            // Every tenth message is outside the range.
            bytes += header_answer(uid, n % 10 == 0 ? "Fri, 1 Mar 2024 10:00:00 +0800" : "Mon, 1 Apr 2024 10:00:00 +0800");
        }
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScanner scanner(*client, {}, events.sink());
    auto refs = scanner.scan(date::year { 2024 } / 4 / 1, date::year { 2024 } / 4 / 2);

    std::vector<std::string> fetched_sets;
    for (auto const& c : server.received("UID FETCH")) {
        auto uids = uids_of(c);
        // The full set is shortened to a label so that the list below stays readable.
        fetched_sets.push_back(uids.size() == 200 ? std::string("all 200") : c.arguments.substr(0, c.arguments.find(' ')));
        EXPECT_EQ(items_of(c), HEADER_QUERY);
    }
    // The first answer lacks 50, 120 and 199. These three are split into "50" and "120,199"; the
    // second half still lacks 199, which is then asked for alone. UIDs that were answered are not
    // requested again, and an answer that merely omits a UID is not repeated for the same set.
    EXPECT_EQ(fetched_sets, (std::vector<std::string> { "all 200", "50", "120,199", "199" }));

    EXPECT_EQ(refs.size(), 180u); // 20 out of range, 50 and 120 among them
    std::set<std::string> kept;
    for (auto const& ref : refs)
        kept.insert(ref.uid);
    EXPECT_FALSE(kept.contains("50"));
    EXPECT_FALSE(kept.contains("120"));
    ASSERT_TRUE(kept.contains("199"));
    auto undated = std::find_if(refs.begin(), refs.end(), [](MessageRef const& r) { return r.uid == "199"; });
    // Nothing is known about the date of 199, so it is kept without one; dropping it could lose a
    // message that belongs to the range.
    EXPECT_FALSE(undated->message_date || undated->internal_date);

    auto failed = events.named("imap_fetch_failed");
    // 50 and 120 were recovered on the way and raise no event; only the UID that stayed missing is
    // reported.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["purpose"], "header");
    EXPECT_EQ(failed[0]["uid_set_hash"], uid_hash("199"));
    // Diagnostics carry hashes, never the UIDs themselves.
    EXPECT_EQ(failed[0].dump().find("\"199\""), std::string::npos);
}

TEST_F(ScriptedScan, SelectAndSearchFailuresEndTheScan)
{
    // A '|' in search_reply parts the untagged lines from the status text. "* SEARCH x\r\n|OK
    // done" is sent as the untagged line followed by the tagged "OK done"; without a bar the whole
    // text is the status.
    struct Case {
        char const* label;
        std::string examine_reply; // the tag is appended by the handler
        std::string search_reply;
        char const* error;
    } const cases[] = {
        { "SELECT refused", "NO no such mailbox", "", "IMAP SELECT failed" },
        { "SEARCH refused", "OK [READ-ONLY] done", "NO search failed", "UID SEARCH ALL failed" },
        { "a token with a letter", "OK done", "* SEARCH 1 2 3a 4\r\n|OK done", "malformed UID SEARCH ALL response" },
        { "a bad token on a later line", "OK done", "* SEARCH 1 2\r\n* SEARCH x\r\n|OK done", "malformed UID SEARCH ALL response" },
        { "no SEARCH answer at all", "OK done", "OK done", "malformed UID SEARCH ALL response" },
    };
    for (auto const& c : cases) {
        // Each case has a server and a connection of its own, so the command counts at the end of
        // the loop belong to that case alone. The fixture's server is not started here.
        ScriptedImapServer local;
        local.on("EXAMINE", [&](Command const& cmd) { return Reply { cmd.tag + " " + c.examine_reply + "\r\n" }; });
        local.on("UID SEARCH", [&](Command const& cmd) {
            auto bar = c.search_reply.find('|');
            std::string untagged = bar == std::string::npos ? std::string() : c.search_reply.substr(0, bar);
            std::string status = bar == std::string::npos ? c.search_reply : c.search_reply.substr(bar + 1);
            return Reply { untagged + cmd.tag + " " + status + "\r\n" };
        });
        local.start();
        ImapClient connection(local.host_name(), local.port(), loopback_options(local.ca_file()));
        connection.open();
        MailboxScanner scanner(connection);
        try {
            scanner.scan(date::year { 2024 } / 4 / 1, std::nullopt);
            // ADD_FAILURE records the failure and lets the loop go on to the remaining cases,
            // where FAIL would leave the test.
            ADD_FAILURE() << c.label;
        } catch (MailboxScanError const& error) {
            EXPECT_EQ(error.text(), c.error) << c.label;
            EXPECT_EQ(error.reason_code(), "MAILBOX_SCAN_FAILED");
        }
        // One bad token spoils the whole answer: the readable UIDs "1 2" before it are not fetched
        // either.
        EXPECT_TRUE(local.received("UID FETCH").empty()) << c.label;
        // Read-only: the scan never SELECTs.
        EXPECT_TRUE(local.received("SELECT").empty()) << c.label;
        // A refused EXAMINE or a malformed search is not tried a second time.
        EXPECT_EQ(local.received("EXAMINE").size(), 1u) << c.label;
    }
}

// No handlers are set, so the server's built-in answers are used. A search without hits is a
// normal result and still ends with the completion event, whereas an answer with no SEARCH line is
// an error in the test above.
TEST_F(ScriptedScan, AnEmptyMailboxGivesNothing)
{
    connect();
    MailboxScanner scanner(*client, {}, events.sink());
    EXPECT_TRUE(scanner.scan(date::year { 2024 } / 4 / 1, std::nullopt).empty());
    auto complete = events.named("imap_scan_complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["searched"], 0);
    EXPECT_EQ(complete[0]["retained"], 0);
    EXPECT_TRUE(server.received("UID FETCH").empty());
}

TEST_F(ScriptedScan, FetchesThatKeepFailingKeepTheMessagesUndated)
{
    server.on("UID SEARCH", [](Command const& c) { return Reply { "* SEARCH 7 8\r\n" + ScriptedImapServer::tagged(c) }; });
    // The server refuses every fetch with NO. Unlike an answer that omits a UID, a refused command
    // is repeated for the same set before the set is split.
    server.on("UID FETCH", [](Command const& c) { return Reply { ScriptedImapServer::tagged(c, "NO", "try later") }; });
    connect();
    MailboxScanner scanner(*client, {}, events.sink());
    auto refs = scanner.scan(date::year { 2024 } / 4 / 1, date::year { 2024 } / 4 / 2);
    // Neither message could be dated, and both are kept.
    EXPECT_EQ(uids_of(refs), (std::vector<std::string> { "7", "8" }));
    // The pair, then each alone: two attempts at each level.
    EXPECT_EQ(server.received("UID FETCH").size(), 6u);
    auto exhausted = events.named("imap_fetch_retry_exhausted");
    // One event for the pair, one for 7 and one for 8. They are raised per set, after its second
    // attempt.
    ASSERT_EQ(exhausted.size(), 3u);
    // Comparing the whole text fixes the order of the fields and shows that no UID is among them.
    EXPECT_EQ(exhausted[0].dump(),
        R"({"event":"imap_fetch_retry_exhausted","purpose":"header","batch_size":2,"attempts":2,"reason":"fetch_status"})");
    EXPECT_EQ(exhausted[1]["batch_size"], 1);
    // The final failure is reported per message, so there are two, and none for the pair.
    EXPECT_EQ(events.named("imap_fetch_failed").size(), 2u);
}

TEST_F(ScriptedScan, TheDownloadPlansFromTheScannedSizesAndKeepsOneFetchInFlightAhead)
{
    server.on("UID SEARCH", [](Command const& c) { return Reply { "* SEARCH 1 2 3 4 5 6 7\r\n" + ScriptedImapServer::tagged(c) }; });
    server.on("UID FETCH", [](Command const& c) {
        std::string bytes;
        for (auto const& uid : uids_of(c)) {
            // The header answer carries RFC822.SIZE, which lets the scan learn the sizes on the
            // way. Here 6 claims 5000 bytes and the others 100.
            if (items_of(c) == HEADER_QUERY) {
                std::string header = "Date: Mon, 1 Apr 2024 10:00:00 +0800\r\n\r\n";
                bytes += "* " + uid + " FETCH (UID " + uid + " RFC822.SIZE " + (uid == "6" ? "5000" : "100")
                    + " BODY[HEADER.FIELDS (DATE)] " + ScriptedImapServer::literal(header) + ")\r\n";
            } else if (uid != "3") {
                // Reached for any UID but 3, whose body is never delivered although its header
                // was.
                bytes += "* " + uid + " FETCH (UID " + uid + " RFC822 " + ScriptedImapServer::literal("message " + uid) + ")\r\n";
            }
        }
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScannerSettings settings;
    // The seven UIDs are planned as 1,2 then 3,4 then 5,6 then 7. 6 keeps its place in the third
    // batch although it is over the limit, so only 5 is fetched for that batch.
    settings.message_batch_size = 2;
    settings.max_message_bytes = 1000; // 6 is never downloaded
    MailboxScanner scanner(*client, settings, events.sink());
    auto refs = scanner.scan(date::year { 2024 } / 4 / 1, date::year { 2024 } / 4 / 2);
    ASSERT_EQ(refs.size(), 7u);
    EXPECT_EQ(refs[5].size, std::optional<std::uint64_t>(5000));

    std::vector<MessageBatch> batches;
    std::vector<size_t> in_flight_after;
    {
        auto stream = scanner.iter_message_batches(uids_of(refs));
        while (auto batch = stream.next()) {
            batches.push_back(std::move(*batch));
            // Read after next() has returned, so it shows what is already under way for later
            // batches. After the first batch that is the fetch of 3,4, after the third the fetch
            // of 7.
            in_flight_after.push_back(client->in_flight());
        }
    }
    // The next batch's fetch is out before a batch is handed over; none after the last.
    // The second batch's refetch of 3 had to read past the third's answer, which is
    // then kept rather than in flight.
    EXPECT_EQ(in_flight_after, (std::vector<size_t> { 1, 0, 1, 0 }));
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(batches[1].messages, (std::vector<std::pair<std::string, std::string>> { { "4", "message 4" } }));
    EXPECT_EQ(batches[1].unresolved_uids, (std::vector<std::string> { "3" })); // refetched alone, then given up
    // 6 is handed over as unresolved in its own batch, so the caller still hears of it although no
    // download was tried.
    EXPECT_EQ(batches[2].unresolved_uids, (std::vector<std::string> { "6" }));
    EXPECT_EQ(batches[2].messages.size(), 1u);
    EXPECT_EQ(batches[3].messages, (std::vector<std::pair<std::string, std::string>> { { "7", "message 7" } }));

    std::vector<std::string> downloads;
    for (auto const& c : server.received("UID FETCH")) {
        EXPECT_NE(items_of(c), "(UID RFC822.SIZE)") << "the header pass already gave the sizes";
        if (items_of(c) == "(UID RFC822)")
            downloads.push_back(c.arguments.substr(0, c.arguments.find(' ')));
    }
    // 5 goes out ahead, before 3 is refetched alone; each chunk is fetched once.
    EXPECT_EQ(downloads, (std::vector<std::string> { "1,2", "3,4", "5", "3", "7" }));
    // A new command gets its own answer, so no leftover fetch data is waiting on the connection.
    EXPECT_EQ(client->uid_search("ALL").status, "OK");
}

TEST_F(ScriptedScan, AConsumerThatStopsEarlyLeavesTheConnectionUsable)
{
    server.on("UID SEARCH", [](Command const& c) { return Reply { "* SEARCH 1 2 3 4\r\n" + ScriptedImapServer::tagged(c) }; });
    server.on("UID FETCH", [](Command const& c) {
        std::string bytes;
        for (auto const& uid : uids_of(c))
            bytes += "* " + uid + " FETCH (UID " + uid + " RFC822 " + ScriptedImapServer::literal("message " + uid) + ")\r\n";
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScannerSettings settings;
    settings.message_batch_size = 2;
    MailboxScanner scanner(*client, settings, events.sink());
    // Stands in for the scan: with the sizes known beforehand, the stream can plan its batches
    // without a size query.
    scanner.remember_sizes({ { "1", 10 }, { "2", 10 }, { "3", 10 }, { "4", 10 } });
    {
        // The inner block ends the life of the stream while the fetch of 3,4 is still unanswered.
        auto stream = scanner.iter_message_batches({ "1", "2", "3", "4" });
        auto first = stream.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->messages.size(), 2u);
        EXPECT_EQ(client->in_flight(), 1u);
    }
    // The abandoned answer is read and dropped; the next command gets its own.
    auto search = client->uid_search("ALL");
    EXPECT_EQ(search.status, "OK");
    // Exactly one SEARCH line: the search did not take the abandoned FETCH answer for its own.
    ASSERT_EQ(search.search_lines.size(), 1u);
    EXPECT_EQ(client->in_flight(), 0u);
    // 3 was part of the abandoned answer and can be fetched again.
    auto again = scanner.fetch_messages({ "3" });
    EXPECT_EQ(again.at("3"), "message 3");
}

TEST_F(ScriptedScan, MessageBatchesReportWhatCouldNotBeFetched)
{
    server.on("UID FETCH", [](Command const& c) {
        std::string bytes;
        for (auto const& uid : uids_of(c)) {
            // No scan has run and no sizes were handed in, so the stream asks for them first, and
            // the handler has to serve both kinds of fetch.
            if (items_of(c) == "(UID RFC822.SIZE)") {
                bytes += "* " + uid + " FETCH (UID " + uid + " RFC822.SIZE 20)\r\n";
            } else if (uid != "4") {
                // RFC822 before UID: matched by name, not position.
                bytes += "* " + uid + " FETCH (RFC822 " + ScriptedImapServer::literal("message " + uid + "\r\n") + " UID " + uid + ")\r\n";
            }
        }
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScannerSettings settings;
    settings.message_batch_size = 2;
    MailboxScanner scanner(*client, settings, events.sink());
    // "x" is no UID and the second "3" is a repeat. Both are left out before planning, which
    // leaves 1,2 then 3,4 then 5. The item list is given without UID on purpose: the scanner has
    // to add it, as the loop over the received commands checks.
    auto stream = scanner.iter_message_batches({ "1", "2", "3", "4", "5", "x", "3" }, std::string("(RFC822)"));
    std::vector<MessageBatch> batches;
    while (auto batch = stream.next())
        batches.push_back(std::move(*batch));
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[1].requested_uids, (std::vector<std::string> { "3", "4" }));
    ASSERT_EQ(batches[1].messages.size(), 1u);
    // The trailing CRLF belongs to the literal and must arrive with it.
    EXPECT_EQ(batches[1].messages[0], (std::pair<std::string, std::string> { "3", "message 3\r\n" }));
    EXPECT_EQ(batches[1].unresolved_uids, (std::vector<std::string> { "4" }));
    EXPECT_EQ(batches[2].requested_uids, (std::vector<std::string> { "5" }));
    for (auto const& c : server.received("UID FETCH"))
        EXPECT_TRUE(items_of(c) == "(UID RFC822)" || items_of(c) == "(UID RFC822.SIZE)") << c.line;
    auto ready = events.named("imap_message_batch_ready");
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[1].dump(), R"({"event":"imap_message_batch_ready","requested_count":2,"buffered_count":1,"unresolved_count":1})");
    auto failed = events.named("imap_fetch_failed");
    // Only 4 is reported. The dropped "x" and the repeated "3" count as neither failed nor
    // unresolved.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["uid_set_hash"], uid_hash("4"));

    // The single-call form returns just what arrived. 4 is absent from the map, with no exception
    // and no empty entry.
    auto single = scanner.fetch_messages({ "5", "4" });
    EXPECT_EQ(single, (std::map<std::string, std::string> { { "5", "message 5\r\n" } }));
}

TEST_F(ScriptedScan, BatchesStayUnderTheByteBoundsAndHugeMessagesAreNotDownloaded)
{
    // With both limits at 500, 2 is too large to download and adds nothing to the sum. 1 and 3
    // make 310 bytes; 4 would bring that to 610, so it opens a second batch.
    std::map<std::string, size_t> sizes { { "1", 10 }, { "2", 1000 }, { "3", 300 }, { "4", 300 } };
    server.on("UID FETCH", [&](Command const& c) {
        std::string bytes;
        for (auto const& uid : uids_of(c)) {
            if (items_of(c) == "(UID RFC822.SIZE)")
                bytes += "* " + uid + " FETCH (UID " + uid + " RFC822.SIZE " + std::to_string(sizes[uid]) + ")\r\n";
            else
                bytes += "* " + uid + " FETCH (UID " + uid + " RFC822 " + ScriptedImapServer::literal(std::string(sizes[uid], 'x')) + ")\r\n";
        }
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScannerSettings settings;
    settings.max_message_bytes = 500;
    settings.max_batch_bytes = 500;
    MailboxScanner scanner(*client, settings, events.sink());
    auto stream = scanner.iter_message_batches({ "1", "2", "3", "4" });
    std::vector<MessageBatch> batches;
    while (auto batch = stream.next())
        batches.push_back(std::move(*batch));
    ASSERT_EQ(batches.size(), 2u);
    // 2 is listed as requested in the batch where its turn came, and as unresolved there.
    EXPECT_EQ(batches[0].requested_uids, (std::vector<std::string> { "1", "2", "3" }));
    EXPECT_EQ(batches[0].messages.size(), 2u);
    EXPECT_EQ(batches[0].unresolved_uids, (std::vector<std::string> { "2" }));
    EXPECT_EQ(batches[1].requested_uids, (std::vector<std::string> { "4" }));
    EXPECT_EQ(batches[1].messages.size(), 1u);
    for (auto const& c : server.received("UID FETCH")) {
        if (items_of(c) == "(UID RFC822)") {
            auto uids = uids_of(c);
            EXPECT_EQ(std::count(uids.begin(), uids.end(), "2"), 0) << c.line;
        }
    }
    auto failed = events.named("imap_fetch_failed");
    // Reported once, with the size as the reason, although no fetch of its body was ever sent.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], "message_too_large");
}

TEST_F(ScriptedScan, ABrokenConnectionLeavesTheRestUnresolvedWithoutHanging)
{
    server.on("UID FETCH", [](Command const& c) {
        auto uids = uids_of(c);
        // Answers OK without giving a single size. The messages are downloaded all the same, so an
        // unknown size does not block them.
        if (items_of(c) == "(UID RFC822.SIZE)")
            return Reply { ScriptedImapServer::tagged(c) };
        // Announces 100 bytes, sends 9 and closes the connection. The test is on the first UID, so
        // it also matches a request for 3 alone.
        if (uids.front() == "3")
            return Reply { "* 3 FETCH (UID 3 RFC822 {100}\r\ncut short", Reply::After::Close };
        std::string bytes;
        for (auto const& uid : uids)
            bytes += "* " + uid + " FETCH (UID " + uid + " RFC822 " + ScriptedImapServer::literal("m" + uid) + ")\r\n";
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScannerSettings settings;
    settings.message_batch_size = 2;
    MailboxScanner scanner(*client, settings, events.sink());
    auto stream = scanner.iter_message_batches({ "1", "2", "3", "4", "5", "6" });
    std::vector<std::string> fetched, unresolved;
    // The stream still yields the later batches and then ends, so the six UIDs are accounted for
    // as either fetched or unresolved.
    while (auto batch = stream.next()) {
        for (auto const& [uid, bytes] : batch->messages)
            fetched.push_back(uid);
        unresolved.insert(unresolved.end(), batch->unresolved_uids.begin(), batch->unresolved_uids.end());
    }
    EXPECT_EQ(fetched, (std::vector<std::string> { "1", "2" }));
    EXPECT_EQ(unresolved, (std::vector<std::string> { "3", "4", "5", "6" }));
    EXPECT_TRUE(client->is_broken());
    auto exhausted = events.named("imap_fetch_retry_exhausted");
    ASSERT_FALSE(exhausted.empty());
    // The reason names the kind of exception here, where a refused command gives "fetch_status".
    EXPECT_EQ(exhausted.back()["reason"], "ImapError");
}

TEST_F(ScriptedScan, HeaderAnswersAreHeldWithinTheByteBoundAndOneThatCannotFitIsKeptUndated)
{
    // Padded header answers: each fits the bound alone except the third.
    auto padded = [](std::string const& uid, std::string const& date, size_t size) {
        std::string header = "Date: " + date + "\r\nX-Pad: ";
        // Fills the header to exactly size bytes; the 4 stands for the closing CRLF CRLF. The size
        // must be larger than the text before the padding plus those 4, or the unsigned
        // subtraction would wrap.
        header += std::string(size - header.size() - 4, 'p') + "\r\n\r\n";
        return "* " + uid + " FETCH (UID " + uid + " INTERNALDATE \"01-Apr-2024 12:00:00 +0800\" BODY[HEADER.FIELDS (DATE)] "
            + ScriptedImapServer::literal(header) + ")\r\n";
    };
    server.on("UID SEARCH", [](Command const& c) { return Reply { "* SEARCH 1 2 3\r\n" + ScriptedImapServer::tagged(c) }; });
    server.on("UID FETCH", [&](Command const& c) {
        std::string bytes;
        for (auto const& uid : uids_of(c)) {
            if (uid == "1")
                bytes += padded(uid, "Mon, 1 Apr 2024 10:00:00 +0800", 3000);
            else if (uid == "2")
                bytes += padded(uid, "Fri, 1 Mar 2024 10:00:00 +0800", 3000);
            else
                bytes += padded(uid, "Fri, 1 Mar 2024 10:00:00 +0800", 6000);
        }
        return Reply { bytes + ScriptedImapServer::tagged(c) };
    });
    connect();
    MailboxScannerSettings settings;
    // The 3000 bytes of 1 fit, a further 3000 for 2 would make 6000, and the 6000 of 3 exceed the
    // bound even alone.
    settings.max_batch_bytes = 4096;
    MailboxScanner scanner(*client, settings, events.sink());
    auto refs = scanner.scan(date::year { 2024 } / 4 / 1, date::year { 2024 } / 4 / 2);

    std::vector<std::string> sets;
    for (auto const& c : server.received("UID FETCH"))
        sets.push_back(c.arguments.substr(0, c.arguments.find(' ')));
    // Only 1 is kept from the first answer. The missing 2 and 3 are then asked for separately: 2
    // now fits, 3 still doesn't.
    EXPECT_EQ(sets, (std::vector<std::string> { "1,2,3", "2", "3" }));
    // 2 and 3 carry the same date in March. 2 could be read and is dropped; the answer for 3 was
    // never held, so its date is unknown and it is kept.
    ASSERT_EQ(uids_of(refs), (std::vector<std::string> { "1", "3" }));
    EXPECT_TRUE(refs[0].message_date);
    EXPECT_FALSE(refs[1].message_date || refs[1].internal_date);
    auto failed = events.named("imap_fetch_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["purpose"], "header");
    EXPECT_EQ(failed[0]["uid_set_hash"], uid_hash("3"));
}
