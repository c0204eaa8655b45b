// Admitted runs through InvoiceAppAPI::start_processing against a real Dovecot: the
// real settings store on a real Secret Service, the real run spine and the real mail
// session. The test reaches its loopback server through the `imap_host`/`imap_port`
// settings and gives the run the fixture's CA through the stage actions' seam; the
// certificate and host name are checked as in the product.

#include "app/app_api.h"
#include "tests/support/app_api_test_access.h"
#include "app/build_identity.h"
#include "app/run_context.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/atomic_file.h"
#include "mail/email_channels.h"
#include "mail/email_fetcher.h"
#include "platform/secret_store.h"
#include "run/run_state_store.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tallywick::app {
namespace {

using Access = InvoiceAppAPITestAccess;

namespace fs = std::filesystem;
using core::Json;
using test_support::DovecotFixture;
using test_support::TempDir;

constexpr char const* REVISION = "0123456789abcdef0123456789abcdef01234567";
constexpr char const* API_KEY = "sk-apikey-5d1e7a90";

date::sys_seconds utc(int y, unsigned m, unsigned d, int hour, int minute = 0)
{
    return date::sys_days { date::year { y } / m / d } + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

std::string mail_with_date(std::string const& date_header, std::string const& subject)
{
    std::string head = date_header.empty() ? std::string() : "Date: " + date_header + "\r\n";
    return head + "From: billing@example.com\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

// A message with an e-invoice PDF attached.
std::string mail_with_invoice(std::string const& date_header, std::string const& number)
{
    namespace mf = test_support::mail_fixture;
    mf::MailHeaders headers;
    headers.from = "Billing <billing@example.com>";
    headers.subject = "electronic invoice " + number;
    headers.date = date_header;
    auto body = mf::multipart("mixed",
        { mf::text_part("请查收电子发票。"),
            mf::attachment("dzfp_" + number + ".pdf", "application/pdf", mf::einvoice_pdf(number, "某某科技有限公司", "128.00")) });
    return mf::build_message(headers, body);
}

// Two April days in Shanghai and messages around their edges: three belong to them,
// two of those with an invoice attached.
void seed_mailbox(DovecotFixture& dovecot)
{
    dovecot.add_message(mail_with_invoice("Sun, 31 Mar 2024 23:30:00 +0800", "24310000000000000001"), utc(2024, 3, 31, 15, 30));
    // 17:00 UTC on 31 March is 01:00 on 1 April in Shanghai.
    dovecot.add_message(mail_with_invoice("Sun, 31 Mar 2024 17:00:00 +0000", "24310000000000000002"), utc(2024, 3, 31, 17));
    // No Date header: the internal date decides (2 April, 12:00 Shanghai).
    dovecot.add_message(mail_with_date("", "undated"), utc(2024, 4, 2, 4));
    dovecot.add_message(mail_with_invoice("Tue, 2 Apr 2024 23:59:00 +0800", "24310000000000000003"), utc(2024, 4, 2, 15, 59));
    dovecot.add_message(mail_with_invoice("Tue, 2 Apr 2024 12:00:00 -0400", "24310000000000000004"), utc(2024, 4, 2, 16));
}

std::vector<std::string> messages_of(Json const& logs)
{
    std::vector<std::string> out;
    for (auto const& entry : logs)
        out.push_back(entry.value("msg", ""));
    return out;
}

Json entry_with(Json const& logs, std::string const& message)
{
    for (auto const& entry : logs)
        if (entry.value("msg", "") == message)
            return entry;
    return Json();
}

// Dovecot writes its log from several processes and after the client has gone: wait
// for a line with a generous bound.
bool log_shows(DovecotFixture const& dovecot, std::string const& text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dovecot.log_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool contains(std::vector<std::string> const& list, std::string const& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Sets or clears the file's immutable attribute; false when the file system or the
// process's privileges do not allow it.
bool set_immutable(fs::path const& file, bool on)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

class RunAgainstDovecot : public ::testing::Test {
protected:
    TempDir root;
    fs::path data_dir = root / "data";
    fs::path save_dir = root / "out";
    std::shared_ptr<UserSettingsStore> store;
    MailSessionSeams seams;
    // Sees what the candidate stage hands on, while the staged files still exist.
    std::function<void(run::StageItems const&)> on_candidates;
    // Runs with the connected session, as the mail code would report progress.
    std::function<void(mail::EmailFetcher&)> after_connect;

    void SetUp() override
    {
        if (!DovecotFixture::available())
            GTEST_SKIP() << "dovecot is not installed";
        test_support::shared_secret_service_session();
        set_explicit_run_context_path("");
        store = std::make_shared<UserSettingsStore>(root / "settings" / "user_settings.json", std::vector<fs::path> {},
            platform::system_secret_store());
    }

    void TearDown() override { set_explicit_run_context_path(""); }

    std::unique_ptr<InvoiceAppAPI> make_api()
    {
        InvoiceAppAPI::Options o;
        o.revision_resolver = [] { return std::string(REVISION); };
        o.settings_store = store;
        o.runtime_data_dir = data_dir;
        o.packaged_diagnostics_dir = root / "packaged";
        o.default_save_path = root / "desktop" / "发票整理";
        o.packaged = false;
        o.build_identity = default_build_identity();
        o.dependencies_builder = [this](StageActionInputs const& inputs) {
            // The model service is never reached outside loopback, and its retries
            // do not wait.
            ProcessingSeams processing;
            processing.model_retry_sleep = [](double) { };
            RunBuild build = build_run_dependencies_with_seams(inputs, seams, processing);
            if (after_connect) {
                auto connect = build.dependencies.connect;
                build.dependencies.connect = [this, connect](run::RunRequest const& request) {
                    auto session = connect(request);
                    after_connect(*session_fetcher(session));
                    return session;
                };
            }
            if (on_candidates) {
                auto candidate = build.dependencies.candidate;
                build.dependencies.candidate = [this, candidate](run::StageItems const& items, run::RunRequest const& request) {
                    auto out = candidate(items, request);
                    on_candidates(out);
                    return out;
                };
            }
            return build;
        };
        return std::make_unique<InvoiceAppAPI>(std::move(o));
    }

    // The user's server setting, saved as the page would.
    void set_server(InvoiceAppAPI& api, std::string host, int port)
    {
        Json settings { { "imap_host", std::move(host) }, { "imap_port", port },
            { "glm_api_base", "https://127.0.0.1:1" } };
        ASSERT_EQ(api.save_user_settings(settings).value("success", false), true);
    }

    // A run over the two April days; waits for its worker to end.
    Json run(InvoiceAppAPI& api, std::string const& address, std::string const& code)
    {
        Json reply
            = api.start_processing("", save_dir.string(), "2024-04-01", "2024-04-02", address, code, API_KEY);
        Access::worker(api).wait();
        return reply;
    }

    void trust(DovecotFixture const& dovecot)
    {
        seams.connection_options.ca_file = dovecot.ca_file().string();
        seams.connection_options.connect_address = "127.0.0.1";
    }
};

TEST_F(RunAgainstDovecot, ARunConnectsScansAndCountsTheRangesMessages)
{
    DovecotFixture dovecot;
    seed_mailbox(dovecot);
    dovecot.start();
    trust(dovecot);

    std::vector<Json> records;
    std::vector<bool> staged_file_present;
    on_candidates = [&](run::StageItems const& items) {
        records = run::from_stage_items<Json>(items);
        for (auto const& record : records)
            staged_file_present.push_back(fs::is_regular_file(record.value("filepath", "")));
    };
    // The address in another letter case still logs in as the same user.
    std::string address = "Tester@QQ.com";
    after_connect = [&](mail::EmailFetcher& fetcher) {
        fetcher.report_progress("  登录 TESTER@QQ.COM 使用 " + dovecot.password() + " 和 " + API_KEY + "  ");
        fetcher.report_progress(" \t ");
    };
    auto api = make_api();
    set_server(*api, dovecot.host_name(), dovecot.port());
    Json reply = run(*api, address, dovecot.password());
    ASSERT_EQ(reply.value("message", ""), "任务已启动");

    Json logs = Access::state(*api)["logs"];
    auto messages = messages_of(logs);
    ASSERT_EQ(Access::text(*api, "run_state"), "completed") << Access::text(*api, "last_error") << "\n" << logs.dump(2) << dovecot.log_text();
    EXPECT_EQ(Access::text(*api, "status_text"), "处理完成");

    std::string account = account_identifier(address);
    std::string const expected_lines[] = {
        "正在连接邮箱通道 qq（账户 " + account + "）...",
        "登录 qq:" + account + " 使用 [redacted-auth] 和 [redacted-api-key]",
        "原始用户范围：2024-04-01 -> 2024-04-02",
        "实际 IMAP 查询：SINCE 2024-04-01 / BEFORE 2024-04-03",
        "正在读取邮箱 UID 并进行本地日期过滤。",
        "本地日期过滤完成，最终保留 3 封邮件。",
        "共匹配到 3 封邮件。",
        "正在下载并提取附件...",
        "共提取到 2 个附件。",
    };
    // In this order, each once.
    size_t position = 0;
    for (auto const& line : expected_lines) {
        auto it = std::find(messages.begin() + long(position), messages.end(), line);
        ASSERT_NE(it, messages.end()) << "missing or out of order: " << line << "\n" << logs.dump(2);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
        position = size_t(it - messages.begin()) + 1;
    }
    EXPECT_EQ(entry_with(logs, "共匹配到 3 封邮件。").value("type", ""), "信息");
    EXPECT_EQ(entry_with(logs, "共匹配到 3 封邮件。").value("color", ""), "text-emerald-400");
    EXPECT_EQ(entry_with(logs, expected_lines[0]).value("type", ""), "运行");
    EXPECT_EQ(entry_with(logs, expected_lines[1]).value("type", ""), "运行");
    EXPECT_EQ(entry_with(logs, expected_lines[4]).value("color", ""), "text-blue-400");
    // The blank progress text left no entry.
    for (auto const& line : messages)
        EXPECT_FALSE(line.empty() || line == " \t ");
    EXPECT_EQ(Access::state(*api)["stats"].value("emails", -1), 3);
    // The harvest staged the two in-range invoices under the run's staging folder.
    ASSERT_EQ(records.size(), 2u);
    std::string const uids[] = { "2", "4" };
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].value("email_id", ""), uids[i]);
        EXPECT_TRUE(staged_file_present[i]) << records[i].dump(2);
        EXPECT_TRUE(fs::path(records[i].value("filepath", "")).string().starts_with(Access::admission(*api).active_handle()->staging_dir().string()));
    }
    EXPECT_EQ(Access::events(*api).reporter()->raw_date_range(), "2024-04-01 -> 2024-04-02");
    EXPECT_EQ(Access::events(*api).reporter()->imap_query_range(), "SINCE 2024-04-01 / BEFORE 2024-04-03");

    // Read-only: no message became Seen; the session logged out at finalization; the
    // staging folder is gone; the code and the address never reached the log.
    for (auto const& file : dovecot.message_files())
        EXPECT_EQ(file.find(":2,S"), std::string::npos) << file;
    EXPECT_TRUE(log_shows(dovecot, "Logged out")) << dovecot.log_text();
    EXPECT_FALSE(fs::exists(Access::admission(*api).active_handle()->staging_dir()));
    std::string snapshot = Access::events(*api).store()->snapshot().dump();
    EXPECT_EQ(snapshot.find(dovecot.password()), std::string::npos);
    EXPECT_EQ(snapshot.find("Tester@"), std::string::npos);
    EXPECT_EQ(snapshot.find(API_KEY), std::string::npos);
}

TEST_F(RunAgainstDovecot, ARunWhoseLoginCannotSucceedEndsFailedWithTheLoginStatus)
{
    DovecotFixture dovecot;
    seed_mailbox(dovecot);
    dovecot.start();

    struct Case {
        char const* name;
        std::string code;
        bool trusted;
        std::string login_evidence; // in Dovecot's log when the login was tried
    };
    Case const cases[] = {
        { "wrong authorisation code", "wrong-code-0000", true, "auth failed" },
        // The product's trust store does not know the fixture's CA: the run must stop
        // at the handshake, before the code is sent.
        { "untrusted server", dovecot.password(), false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        seams = {};
        if (c.trusted)
            trust(dovecot);
        else
            seams.connection_options.connect_address = "127.0.0.1";
        auto api = make_api();
        set_server(*api, dovecot.host_name(), dovecot.port());
        ASSERT_EQ(run(*api, dovecot.user(), c.code).value("message", ""), "任务已启动");

        EXPECT_EQ(Access::text(*api, "run_state"), "failed");
        EXPECT_EQ(Access::text(*api, "status_text"), "邮箱登录失败");
        EXPECT_EQ(Access::events(*api).store()->terminal_reason(), "IMAP_LOGIN_FAILED");
        EXPECT_TRUE(Access::text(*api, "last_error").starts_with("邮箱登录失败，请检查授权码和 IMAP 设置。 [IMAP_LOGIN_FAILED"))
            << Access::text(*api, "last_error");
        auto messages = messages_of(Access::state(*api)["logs"]);
        EXPECT_TRUE(contains(messages, "正在连接邮箱通道 qq（账户 " + account_identifier(dovecot.user()) + "）..."));
        for (auto const& line : messages) {
            EXPECT_EQ(line.find("共匹配到"), std::string::npos) << line;
            EXPECT_EQ(line.find(c.code), std::string::npos) << line;
        }
        EXPECT_FALSE(fs::exists(Access::admission(*api).active_handle()->staging_dir()));
        if (!c.login_evidence.empty()) {
            EXPECT_TRUE(log_shows(dovecot, c.login_evidence)) << dovecot.log_text();
        }
    }
    // Only the first case ever sent a LOGIN.
    std::string log = dovecot.log_text();
    size_t attempts = 0;
    for (size_t at = log.find("auth failed"); at != std::string::npos; at = log.find("auth failed", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 1u) << log;
}

// A staging folder that cannot be removed: root ignores permissions, so a file in it
// is made immutable.
TEST_F(RunAgainstDovecot, AStagingFolderThatCannotBeRemovedFailsTheRunAtCleanUp)
{
    DovecotFixture dovecot;
    seed_mailbox(dovecot);
    dovecot.start();
    trust(dovecot);

    fs::path pinned;
    bool pinned_ok = false;
    // Lets the temporary folders go whatever the test's outcome.
    struct Unpin {
        fs::path const& file;
        ~Unpin()
        {
            if (!file.empty())
                set_immutable(file, false);
        }
    } unpin { pinned };
    after_connect = [&](mail::EmailFetcher& fetcher) {
        pinned = fetcher.staging_dir() / "pinned.bin";
        core::write_file_atomic(pinned, "x");
        pinned_ok = set_immutable(pinned, true);
    };
    auto api = make_api();
    set_server(*api, dovecot.host_name(), dovecot.port());
    ASSERT_EQ(run(*api, dovecot.user(), dovecot.password()).value("message", ""), "任务已启动");
    if (!pinned_ok)
        GTEST_SKIP() << "this file system or process cannot make a file immutable";
    EXPECT_EQ(Access::text(*api, "run_state"), "failed");
    EXPECT_EQ(Access::events(*api).store()->terminal_reason(), "FINALIZER_CLEANUP_FAILED") << Access::text(*api, "last_error");
    auto messages = messages_of(Access::state(*api)["logs"]);
    EXPECT_TRUE(contains(messages, "共匹配到 3 封邮件。"));
    size_t cleanup_lines = 0;
    for (auto const& line : messages) {
        if (line.starts_with("Failed to clean temporary folder [")) {
            ++cleanup_lines;
            // "[" + 12 hexadecimal digits + "]"
            EXPECT_EQ(line.size(), std::string("Failed to clean temporary folder [").size() + 13) << line;
        }
    }
    EXPECT_EQ(cleanup_lines, 1u);
    EXPECT_TRUE(fs::exists(pinned));
}

TEST_F(RunAgainstDovecot, AnAddressOutsideTheServicesNeedsTheServerSetting)
{
    DovecotFixture::Options options;
    options.user = "staff@corp.example";
    options.password = "corp-code-5150";
    DovecotFixture dovecot(options);
    seed_mailbox(dovecot);
    dovecot.start();
    trust(dovecot);

    {
        // Without a server setting the code is never sent anywhere.
        auto api = make_api();
        ASSERT_EQ(run(*api, dovecot.user(), dovecot.password()).value("message", ""), "任务已启动");
        EXPECT_EQ(Access::text(*api, "run_state"), "failed");
        EXPECT_EQ(Access::text(*api, "status_text"), "邮箱登录失败");
        EXPECT_TRUE(Access::text(*api, "last_error").starts_with(std::string(mail::IMAP_HOST_REQUIRED_MESSAGE) + " [IMAP_LOGIN_FAILED"))
            << Access::text(*api, "last_error");
        EXPECT_TRUE(contains(messages_of(Access::state(*api)["logs"]), std::string(mail::IMAP_HOST_REQUIRED_MESSAGE)));
    }
    {
        auto api = make_api();
        set_server(*api, dovecot.host_name(), dovecot.port());
        ASSERT_EQ(run(*api, dovecot.user(), dovecot.password()).value("message", ""), "任务已启动");
        EXPECT_EQ(Access::text(*api, "run_state"), "completed") << Access::text(*api, "last_error") << Access::state(*api)["logs"].dump(2);
        EXPECT_TRUE(contains(messages_of(Access::state(*api)["logs"]), "正在连接邮箱通道 corp（账户 " + account_identifier(dovecot.user()) + "）..."));
        EXPECT_TRUE(contains(messages_of(Access::state(*api)["logs"]), "共匹配到 3 封邮件。"));
    }
    // The server saw one login attempt in all: the second run's. (The fixture's own
    // readiness probe disconnects before any login.)
    ASSERT_TRUE(log_shows(dovecot, "Login: user=<staff@corp.example>")) << dovecot.log_text();
    std::string log = dovecot.log_text();
    size_t attempts = 0;
    for (char const* mark : { "Login: user=", "auth failed" })
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ++attempts;
    EXPECT_EQ(attempts, 1u) << log;
}

}
}
