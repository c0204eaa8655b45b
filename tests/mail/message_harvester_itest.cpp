// Harvesting real mail: messages made by the fixture builder, served by Dovecot over
// TLS, fetched in batches and turned into staged files and source records; and, over
// the scripted server, the messages a real server always delivers but a broken one
// does not.

#include "core/atomic_file.h"
#include "core/logging.h"
#include "mail/email_fetcher.h"
#include "mail/message_harvester.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;
using core::Json;
using test_support::ScriptedImapServer;

// Collects log lines for as long as the object lives, so a test can assert on what was logged. The
// sink is installed through a free function, so a second capture alive at the same time would
// replace the first one's sink, and the first to be destroyed would clear it for both.
class LogCapture {
public:
    LogCapture()
    {
        // The lambda keeps a raw this, so the capture has to stay at one address until its
        // destructor clears the sink. The level is ignored: lines of different severity end up in
        // the same text, one per line.
        core::set_log_sink([this](core::LogLevel, std::string const& line) {
            std::lock_guard lock(m_mutex);
            m_text += line + "\n";
        });
    }
    // The destructor body runs before m_text and m_mutex are destroyed, so the sink is replaced
    // while both still exist.
    ~LogCapture() { core::set_log_sink({}); }
    // Returns a copy made under the lock, so the caller can search it while further lines are
    // being appended.
    std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    // Mutable because text() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Reads one JSON value per line. A file that does not exist fails to open, the first getline
// fails, and the result is an empty list, so a missing stream shows up as a failed size check or
// lookup in the test.
std::vector<Json> read_jsonl(std::filesystem::path const& path)
{
    std::vector<Json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            lines.push_back(core::parse_json(line));
    }
    return lines;
}

// Builds the settings for a session with a local test server. Staging and monitoring are sibling
// folders in the temporary directory, so counting files under staging does not pick up the
// diagnostic streams.
EmailFetcherConfig session_config(test_support::TempDir const& dir, std::string user, std::string code, std::string host,
    uint16_t port, std::filesystem::path const& ca)
{
    EmailFetcherConfig config;
    config.email_address = std::move(user);
    config.auth_code = std::move(code);
    config.imap_host = std::move(host);
    config.imap_port = port;
    config.staging_dir = dir / "staging";
    config.monitoring_dir = dir / "monitoring";
    config.connection_options.ca_file = ca.string();
    // The host name stays the one the caller gave, while the address is set separately to
    // loopback. The name therefore needs no DNS entry.
    config.connection_options.connect_address = "127.0.0.1";
    return config;
}

std::chrono::sys_seconds march(int day)
{
    // Midnight of that day plus two hours, on the UTC-based system clock: march(4) is 2024-03-04
    // 02:00. The messages run from the 4th to the 10th, well inside the queried range, so a time
    // zone shift cannot push one over its edge.
    return date::sys_days { date::year { 2024 } / 3 / day } + std::chrono::hours(2);
}

// Groups records by email_id and keeps their order within each group. The tests rely on this when
// they index [0] and [1] to check which document came first.
std::map<std::string, std::vector<Json>> by_message(std::vector<Json> const& records)
{
    std::map<std::string, std::vector<Json>> out;
    for (Json const& record : records)
        out[record["email_id"].get<std::string>()].push_back(record);
    return out;
}

// Returns 0 for a directory that does not exist, where the throwing iterator below would raise an
// error. "Nothing staged" thus passes whether or not the staging folder was ever created.
size_t files_under(std::filesystem::path const& dir)
{
    size_t count = 0;
    if (!std::filesystem::exists(dir))
        return 0;
    // Counts regular files only, so the per-message folders do not add to the total.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// Runs the whole path against a real server: seven messages, each standing for one kind of mail,
// are added in a fixed order, searched by date, harvested together and then checked through
// records, staged files, inventory, diagnostics and log. The position in which a message is added
// decides its UID, so inserting one in the middle shifts the numbers used in the checks below.
TEST(HarvestDovecot, StagesExactlyTheKeptDocumentsOfARealMailbox)
{
    // Each PDF has its own number, seller and amount, so the byte comparisons further down can
    // tell which document was staged, not just that some PDF was.
    std::string invoice = fx::einvoice_pdf("24310000000000001111", "上海示例餐饮有限公司", "128.00");
    std::string first = fx::einvoice_pdf("24310000000000002222", "北京示例科技有限公司", "50.00");
    std::string second = fx::einvoice_pdf("24310000000000003333", "广州示例贸易有限公司", "75.50");
    std::string hotel = fx::einvoice_pdf("24310000000000004444", "杭州示例酒店有限公司", "680.00");
    std::string forwarded_pdf = fx::einvoice_pdf("24310000000000005555", "深圳示例出行有限公司", "33.00");
    // Unpacks to 52,428,801 bytes, one more than 50 MiB. The cast keeps the arithmetic in 64 bits.
    std::string bomb = fx::zip_bomb("invoice.pdf", (std::int64_t(50) << 20) + 1);

    test_support::DovecotFixture dovecot;
    // 1: an e-invoice PDF.
    dovecot.add_message(fx::build_message(fx::MailHeaders { .from = "电子发票平台 <fapiao@platform.example>",
                                              .subject = fx::encoded_word_b("utf-8", "您收到一张电子发票") },
                            fx::multipart("mixed", { fx::text_part("您好，附件是您的电子发票。"),
                                                       fx::attachment("24310000000000001111.pdf", "application/pdf", invoice) })),
        march(4));
    // 2: a zip with two PDFs, named in RFC 2231 form.
    dovecot.add_message(fx::build_message(fx::MailHeaders { .subject = "invoice bundle" },
                            fx::multipart("mixed", { fx::text_part("two invoices"),
                                                       fx::attachment_with_headers("application/zip",
                                                           "attachment;\r\n " + fx::rfc2231_parameter("filename", "utf-8", "三月发票.zip"),
                                                           fx::zip_archive({ { "a.pdf", first }, { "b.pdf", second }, { "说明.txt", "x" } })) })),
        march(5));
    // 3: a zip bomb.
    dovecot.add_message(fx::build_message(fx::MailHeaders { .subject = "发票" },
                            fx::multipart("mixed", { fx::text_part("see attachment"), fx::attachment("bomb.zip", "application/zip", bomb) })),
        march(6));
    // 4: a newsletter with an inline logo and a tracking pixel.
    dovecot.add_message(fx::build_message(fx::MailHeaders { .from = "news@shop.example", .subject = "Weekly news" },
                            fx::multipart("related", {
                                                         fx::html_part("<p>New arrivals</p><img src=\"cid:logo\"><img src=\"cid:px\">"),
                                                         fx::inline_image("logo.png", "image/png", fx::png_image(48, 24), "logo"),
                                                         fx::inline_image("open.gif", "image/gif", fx::tracking_gif(), "px"),
                                                     })),
        march(7));
    // 5: GBK subject, sender name, body and file name.
    dovecot.add_message(fx::build_message(fx::MailHeaders { .from = fx::encoded_word_b("gbk", fx::gb18030("行政部")) + " <admin@corp.example>",
                                              .subject = fx::encoded_word_b("gb2312", fx::gb18030("出差安排")) },
                            fx::multipart("mixed", { fx::text_part(fx::gb18030("本次出差的住宿费用请报销。"), "gb2312", "quoted-printable"),
                                                       fx::attachment_with_headers("application/pdf",
                                                           "attachment; filename=\"" + fx::encoded_word_b("gbk", fx::gb18030("酒店发票.pdf")) + "\"",
                                                           hotel) })),
        march(8));
    // 6: an HTML body with a provider's three download links and marketing links.
    std::string base = "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=Q1w2&amp;formatType=";
    // The three anchors differ only in the value after formatType=, which is what should make them
    // one group. The last three links are noise: an image address, a mail address and an
    // unsubscribe page.
    dovecot.add_message(fx::build_message(fx::MailHeaders { .from = "notice@invoice-mail.example", .subject = "电子发票开具通知" },
                            fx::multipart("alternative", {
                                                             fx::text_part("请在网页中查看"),
                                                             fx::html_part("<p>您的发票已开具</p>"
                                                                           "<a href=\"" + base + "PDF\">下载PDF</a> "
                                                                           "<a href=\"" + base + "OFD\">下载OFD</a> "
                                                                           "<a href=\"" + base + "XML\">下载XML</a>"
                                                                           "<p><a href=\"https://cdn.shop.example/track/logo.png\">.</a>"
                                                                           "<a href=\"mailto:service@invoice-mail.example\">联系客服</a>"
                                                                           "<a href=\"https://news.shop.example/unsubscribe?u=9\">退订</a></p>"),
                                                         })),
        march(9));
    // 7: a forwarded message carrying the invoice.
    std::string inner = fx::build_message(fx::MailHeaders { .subject = "行程单" },
        fx::multipart("mixed", { fx::text_part("原邮件"), fx::attachment("trip.pdf", "application/pdf", forwarded_pdf) }));
    dovecot.add_message(fx::build_message(fx::MailHeaders { .subject = "Fwd: 行程单" },
                            fx::multipart("mixed", { fx::text_part("转发给财务"), fx::forwarded_message(inner) })),
        march(10));
    dovecot.start();

    // Declared before the fetcher, so it is destroyed after it, and lines logged during the
    // fetcher's teardown still reach a live sink.
    LogCapture log;
    test_support::TempDir dir;
    EmailFetcher fetcher(session_config(dir, dovecot.user(), dovecot.password(), dovecot.host_name(), dovecot.port(), dovecot.ca_file()));
    // Nothing below makes sense without a session, so this is an ASSERT, and it prints both the
    // client's and the server's log to show which side refused.
    ASSERT_TRUE(fetcher.connect()) << log.text() << dovecot.log_text();
    std::vector<std::string> uids = fetcher.fetch_emails_by_date(std::string("2024-03-01"), std::string("2024-04-01"));
    ASSERT_EQ(uids, (std::vector<std::string> { "1", "2", "3", "4", "5", "6", "7" }));
    std::vector<Json> records = to_json(fetcher.extract_attachments(uids));
    // The session is closed before the checks: records and staged files have to stand on their
    // own.
    fetcher.disconnect();

    // The map is not const, so indexing a missing UID inserts an empty list. The size assertion
    // then fails cleanly before [0] is touched.
    auto messages = by_message(records);
    ASSERT_EQ(messages["1"].size(), 1u);
    EXPECT_EQ(messages["1"][0]["subject"], "您收到一张电子发票");
    EXPECT_EQ(messages["1"][0]["candidate_action"], "main_chain");
    EXPECT_EQ(core::read_file(messages["1"][0]["filepath"].get<std::string>()), invoice);

    // Three entries went into the archive and two records come out: the text file leaves none, and
    // neither does the expanded archive itself.
    ASSERT_EQ(messages["2"].size(), 2u);
    EXPECT_EQ(messages["2"][0]["original_filename"], "a.pdf");
    EXPECT_EQ(messages["2"][1]["original_filename"], "b.pdf");
    EXPECT_EQ(messages["2"][1]["zip_context"], "zip_member_extracted");
    EXPECT_EQ(core::read_file(messages["2"][1]["filepath"].get<std::string>()), second);

    // An archive that cannot be unpacked is kept whole as one record under its own name, marked
    // retain_only, instead of disappearing.
    ASSERT_EQ(messages["3"].size(), 1u);
    EXPECT_EQ(messages["3"][0]["original_filename"], "bomb.zip");
    EXPECT_EQ(messages["3"][0]["prefilter_reason_code"], "B_ZIP_UNPACK_FAILED_RETAIN");
    EXPECT_EQ(messages["3"][0]["candidate_action"], "retain_only");

    // Uses count() and not [], which would insert the key it is looking for.
    EXPECT_EQ(messages.count("4"), 0u);

    ASSERT_EQ(messages["5"].size(), 1u);
    EXPECT_EQ(messages["5"][0]["subject"], "出差安排");
    EXPECT_EQ(messages["5"][0]["sender"], "行政部 <admin@corp.example>");
    EXPECT_EQ(messages["5"][0]["original_filename"], "酒店发票.pdf");
    EXPECT_EQ(messages["5"][0]["tier"], 3);

    std::vector<Json> provider;
    std::set<std::string> links;
    for (Json const& record : messages["6"]) {
        EXPECT_EQ(record["is_url"], true);
        links.insert(record["source_url"]);
        if (record["provider_family"] == "baiwang")
            provider.push_back(record);
    }
    // Three download links become one record, and the alternatives travel inside it as
    // provider_candidate_urls. Three separate records would mean one invoice entering the pipeline
    // three times.
    ASSERT_EQ(provider.size(), 1u);
    EXPECT_EQ(provider[0]["provider_candidate_urls"].size(), 3u);
    EXPECT_EQ(links.count("https://cdn.shop.example/track/logo.png"), 0u); // two strong signals: dropped
    EXPECT_EQ(links.count("mailto:service@invoice-mail.example"), 0u);

    ASSERT_EQ(messages["7"].size(), 1u);
    EXPECT_EQ(messages["7"][0]["original_filename"], "trip.pdf");
    EXPECT_EQ(core::read_file(messages["7"][0]["filepath"].get<std::string>()), forwarded_pdf);

    // Only kept documents are on disk, each once; every file record names one of them.
    size_t file_records = 0;
    for (Json const& record : records) {
        if (!record["is_url"].get<bool>()) {
            ++file_records;
            std::filesystem::path path = record["filepath"].get<std::string>();
            EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
            // Staged files lie two levels down, as staging/m_<uid>/<name>, so the parent of the
            // parent must be the staging directory.
            EXPECT_EQ(path.parent_path().parent_path(), fetcher.staging_dir()) << path;
        }
    }
    // One from message 1, two from 2, and one each from 3, 5 and 7 make six. Message 4 has no
    // records and message 6 has only links.
    EXPECT_EQ(file_records, 6u);
    // Equal counts rule out leftovers such as the dropped images or the expanded archive.
    EXPECT_EQ(files_under(fetcher.staging_dir()), file_records);

    auto inventory = read_jsonl(dir / "monitoring" / "input_attachment_inventory.jsonl");
    std::map<std::string, Json> by_name;
    for (Json const& event : inventory)
        by_name[event["original_filename"].get<std::string>()] = event;
    EXPECT_EQ(by_name["logo.png"]["inventory_status"], "dropped_prefilter");
    EXPECT_EQ(by_name["open.gif"]["inventory_status"], "dropped_prefilter");
    EXPECT_EQ(by_name["open.gif"]["prefilter_reason_code"], "A_EXTREME_NEGATIVE_SIGNAL");
    EXPECT_EQ(by_name["三月发票.zip"]["inventory_status"], "zip_container_expanded");
    // The count is 2 although the archive has three entries, so the filtered text file is not
    // included.
    EXPECT_EQ(by_name["三月发票.zip"]["zip_member_count"], 2);
    // The status says only that the file was staged. The same archive's record is retain_only, so
    // this value must not be read as a sign that it is processed as an invoice.
    EXPECT_EQ(by_name["bomb.zip"]["inventory_status"], "staged_for_processing");

    std::map<std::string, std::string> statuses;
    // Keyed by message, so a later line for the same UID would overwrite an earlier one. Message 3
    // also ends as entered_main_chain, although its single record is retain_only: the terminal
    // status is coarser than the record's action.
    for (Json const& diagnostic : read_jsonl(dir / "monitoring" / "extract_attachments_diagnostics.jsonl"))
        statuses[diagnostic["email_id"].get<std::string>()] = diagnostic["terminal_status"];
    EXPECT_EQ(statuses, (std::map<std::string, std::string> { { "1", "entered_main_chain" }, { "2", "entered_main_chain" },
                            { "3", "entered_main_chain" }, { "4", "attachments_found_but_not_staged" },
                            { "5", "entered_main_chain" }, { "6", "entered_main_chain" }, { "7", "entered_main_chain" } }));

    std::string text = log.text();
    EXPECT_NE(text.find("Processing chunk 1/1"), std::string::npos) << text;
    EXPECT_NE(text.find("Dropped A-layer candidate: open.gif (A_EXTREME_NEGATIVE_SIGNAL)"), std::string::npos);
    EXPECT_NE(text.find("Skipped duplicate provider-group URL candidate: "), std::string::npos);
    // Harvesting reads without marking anything read.
    for (std::string const& file : dovecot.message_files())
        EXPECT_EQ(file.find(":2,S"), std::string::npos) << file;
}

// With no session the harvest returns an empty list and does not throw. connect() is not called
// here, so the host name and port are placeholders that are not dialled.
TEST(HarvestDovecot, WithoutAConnectionNothingIsHarvested)
{
    test_support::TempDir dir;
    EmailFetcher fetcher(session_config(dir, "tester@qq.com", "code", "imap.test.local", 993, ""));
    EXPECT_TRUE(fetcher.extract_attachments({ "1", "2" }).empty());
    EXPECT_EQ(files_under(fetcher.staging_dir()), 0u);
}

// The server leaves UIDs out of its answers: 12 comes back only for BODY.PEEK[], 37
// never does.
class UnreliableServer {
public:
    // The handler is registered before start(), so no client can connect while UID FETCH is still
    // unanswered.
    explicit UnreliableServer(std::map<std::string, std::string> messages)
        : m_messages(std::move(messages))
    {
        m_server.on("UID FETCH", [this](ScriptedImapServer::Command const& command) {
            // The arguments have the form "1,2,3 items": what precedes the first space is the UID
            // set, the rest names the data items.
            std::string set = command.arguments.substr(0, command.arguments.find(' '));
            std::string items = command.arguments.substr(command.arguments.find(' ') + 1);
            // Decides two things below: whether 12 is answered at all, and under which item name
            // the message is returned.
            bool peek = items.find("BODY.PEEK[]") != std::string::npos;
            std::string answer;
            std::stringstream stream(set);
            std::string uid;
            // Splits on commas only. A range such as 1:25 would be a single token that matches no
            // key, so this server depends on the client listing its UIDs one by one.
            while (std::getline(stream, uid, ',')) {
                auto it = m_messages.find(uid);
                // Leaving a UID out is silent. The tagged line still ends the command, so the
                // client can notice the gap only by comparing the answer with what it asked for.
                if (it == m_messages.end() || uid == "37" || (uid == "12" && !peek))
                    continue;
                // The UID doubles as the sequence number, which holds for a mailbox numbered from
                // 1 without gaps. A BODY.PEEK[] request is answered as BODY[], as IMAP prescribes.
                answer += "* " + uid + " FETCH (UID " + uid + (peek ? " BODY[] " : " RFC822 ")
                    + ScriptedImapServer::literal(it->second) + ")\r\n";
            }
            return ScriptedImapServer::Reply { answer + ScriptedImapServer::tagged(command) };
        });
        m_server.start();
    }

    ScriptedImapServer& server() { return m_server; }

private:
    // Declared before m_server, so it is destroyed after it. The handler reads this map while the
    // server runs.
    std::map<std::string, std::string> m_messages;
    ScriptedImapServer m_server;
};

// Sixty messages, of which 12 is recovered by a fallback fetch and 37 is never delivered. The run
// has to harvest what it can first and throw only afterwards.
TEST(HarvestScripted, AnUnreadableMessageFailsTheRunAfterTheRestIsHarvested)
{
    // The sixty messages carry identical PDF bytes and differ in subject and file name. That 59
    // files are staged later shows that equal content in different messages is not merged.
    std::string pdf = fx::einvoice_pdf("24310000000000006666", "示例公司", "1.00");
    std::map<std::string, std::string> messages;
    std::vector<std::string> uids;
    for (int i = 1; i <= 60; ++i) {
        std::string uid = std::to_string(i);
        uids.push_back(uid);
        messages[uid] = fx::build_message(fx::MailHeaders { .subject = "发票 " + uid },
            fx::multipart("mixed", { fx::text_part("invoice " + uid), fx::attachment("invoice-" + uid + ".pdf", "application/pdf", pdf) }));
    }
    UnreliableServer unreliable(messages);
    test_support::TempDir dir;
    EmailFetcher fetcher(session_config(dir, "tester@qq.com", "code", unreliable.server().host_name(),
        unreliable.server().port(), unreliable.server().ca_file()));
    ASSERT_TRUE(fetcher.connect());

    HarvestOptions options;
    // Sixty messages need several batches, and without this the test would sit through the pauses
    // between them.
    options.batch_pause = std::chrono::milliseconds(0);
    // Caught by hand because the fields of the error are checked. FAIL() leaves the test at once,
    // so the checks after the block run only when the harvest did throw.
    try {
        fetcher.extract_attachments(uids, options);
        FAIL() << "an unresolved message must fail the harvest";
    } catch (UnresolvedMailboxInputError const& error) {
        EXPECT_EQ(error.reason_code(), "UNRESOLVED_MAILBOX_INPUT");
        // Message 12 was missing at first too, but it was recovered, so it does not count.
        EXPECT_EQ(error.unresolved_count(), 1u);
        // The error identifies the message by hash, and the test recomputes the hash to match it.
        EXPECT_EQ(error.uid_hashes(), std::vector<std::string> { uid_hash("37") });
        EXPECT_EQ(error.text().find("37,"), std::string::npos);
    }
    fetcher.disconnect();

    // The other 59 were harvested and stay on disk for diagnosis.
    EXPECT_EQ(files_under(fetcher.staging_dir()), 59u);
    // An unresolved message does not even leave an empty folder.
    EXPECT_FALSE(std::filesystem::exists(fetcher.staging_dir() / "m_37"));
    EXPECT_TRUE(std::filesystem::exists(fetcher.staging_dir() / "m_12" / "invoice-12.pdf"));

    std::map<std::string, Json> diagnostics;
    for (Json const& line : read_jsonl(dir / "monitoring" / "extract_attachments_diagnostics.jsonl"))
        diagnostics[line["email_id"].get<std::string>()] = line;
    // The unreadable message gets its diagnostic line as well: sixty, not fifty-nine.
    ASSERT_EQ(diagnostics.size(), 60u);
    Json const& recovered = diagnostics["12"];
    EXPECT_EQ(recovered["selected_fetch_mode"], "BODY.PEEK[]");
    // The trail of message 12: RFC822 returns nothing, RFC822_RETRY returns nothing, BODY.PEEK[]
    // delivers. The batch that left it out is not listed as an attempt.
    ASSERT_EQ(recovered["fetch_attempts"].size(), 3u);
    EXPECT_EQ(recovered["fetch_attempts"][0]["mode"], "RFC822");
    EXPECT_EQ(recovered["fetch_attempts"][0]["status"], "NO_PAYLOAD");
    EXPECT_EQ(recovered["fetch_attempts"][0]["error"], "uid_fetch_no_payload");
    EXPECT_EQ(recovered["fetch_attempts"][1]["mode"], "RFC822_RETRY");
    EXPECT_EQ(recovered["fetch_attempts"][2]["status"], "OK");
    EXPECT_EQ(recovered["terminal_status"], "entered_main_chain");
    EXPECT_EQ(diagnostics["37"]["terminal_status"], "fetch_no_usable_bytes");
    EXPECT_EQ(diagnostics["37"]["fetch_has_usable_bytes"], false);
    // A message that did arrive with its batch carries a different mode name from one fetched
    // singly, so the two cases can be told apart.
    EXPECT_EQ(diagnostics["1"]["fetch_attempts"][0]["mode"], "UID_BATCH_RFC822");

    // The summary of unresolved messages must be the last event of the stream, after anything
    // written during the harvest.
    auto scan_events = read_jsonl(dir / "monitoring" / "mailbox_scan_diagnostics.jsonl");
    ASSERT_FALSE(scan_events.empty());
    Json const& last = scan_events.back();
    EXPECT_EQ(last["event"], "unresolved_mailbox_input");
    EXPECT_EQ(last["reason_code"], "UNRESOLVED_MAILBOX_INPUT");
    EXPECT_EQ(last["unresolved_count"], 1);

    // 25 + 25 + 10 per batch, then single refetches for the two missing messages.
    auto fetches = unreliable.server().received("UID FETCH");
    // A lower bound, since the refetches for 12 and 37 add commands of their own.
    ASSERT_GE(fetches.size(), 3u);
    // Twenty-five UIDs joined by commas contain 24 commas, which pins the size of the first batch.
    EXPECT_EQ(std::count(fetches[0].arguments.begin(), fetches[0].arguments.end(), ','), 24);
}

}
}
