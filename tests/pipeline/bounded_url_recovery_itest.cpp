// The bounded recovery client against real worker processes: the test-only worker
// (the product's job runner with loopback seams) for invoice pages on a loopback
// HTTPS platform, and the product's own tallywick worker, which must refuse them.
#include "pipeline/bounded_url_recovery_client.h"
#include "pipeline/url_recovery_job_files.h"

#include "core/atomic_file.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tallywick::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using test_support::LoopbackHttpServer;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

// The title is compared literally in the first test, so the two must change together.
constexpr char const* INVOICE_PAGE = "<!doctype html><html><head><title>电子发票 No. 20240001</title></head><body>"
                                     "<h1>电子发票</h1><p>发票号码 20240001</p><p>价税合计 ¥128.00</p>"
                                     "<table><tr><td>销售方</td><td>某某科技有限公司</td></tr></table></body></html>";

// Processes whose command line names the folder (the browsers of a job live there).
size_t processes_mentioning(fs::path const& folder)
{
    // Reads /proc, so it works on Linux only. A result of 0 for a job folder means that no running
    // process was started with that path in its arguments.
    size_t found = 0;
    std::string needle = folder.string();
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Process folders have all-digit names; entries such as /proc/self or /proc/meminfo are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this open. The stream then fails, the text
        // stays empty and the entry is not counted. Arguments are separated by NUL bytes, which
        // the string keeps, so the search reaches past the first argument.
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos)
            ++found;
    }
    return found;
}

// Gives each test its own folder tree, loopback server and seams file for the test worker. A test
// builds a client from test_worker_options(), sends it a link_job() and then checks the records,
// the staging folder and that neither job folders nor processes remain.
class BoundedUrlRecovery : public ::testing::Test {
protected:
    BoundedUrlRecovery()
    {
        // Child processes inherit the environment, and a proxy setting could carry requests for
        // shop.test away from the loopback server.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
        m_shop = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Options { true, { "shop.test" } });
        m_shop->get("/invoice/(\\d+)", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(INVOICE_PAGE, "text/html; charset=utf-8");
        });
        m_shop->get("/members", [](httplib::Request const&, httplib::Response& response) {
            response.set_content("<!doctype html><title>会员中心</title><p>积分 会员 rewards</p>", "text/html; charset=utf-8");
        });
        // Holds the answer for up to 400 x 50 ms = 20 s, longer than the 12 s deadline of a
        // generic link, so for the worker this page never answers.
        m_shop->get("/slow", [this](httplib::Request const&, httplib::Response& response) {
            for (int i = 0; i < 400 && !m_stopping; ++i)
                std::this_thread::sleep_for(50ms);
            response.set_content(INVOICE_PAGE, "text/html; charset=utf-8");
        });
        m_shop->start();
        // The seams hold the server's port and CA file, so they are written once it is running.
        write_seams(false);
        // fs::is_empty throws for a path that does not exist, so no_job_folder_left() needs this
        // folder even when no job was ever run.
        fs::create_directories(m_temp_root);
    }

    // Replaces the whole file, so a test that wants a hanging worker calls this again before its
    // client starts one.
    void write_seams(bool hang)
    {
        core::write_json_atomic(m_seams, Json { { "hosts", Json { { "shop.test", m_shop->port() } } },
                                              { "ca_file", m_shop->ca_file().string() }, { "hang_with_browser", hang } });
    }

    // Tests that need another worker copy these options and replace only worker_command. The
    // staging and temp folders stay the same, so the leftover checks still look in the right
    // place.
    BoundedUrlRecoveryOptions test_worker_options() const
    {
        BoundedUrlRecoveryOptions options;
        options.staging_dir = m_staging;
        options.worker_command = { TW_BINARY_DIR "/tests/tallywick_test_recovery_worker", "--seams", m_seams.string(),
            "--url-recovery-worker" };
        options.temp_root = m_temp_root;
        return options;
    }

    // A provider_family in info makes this a provider job; with the default empty object the link
    // is a generic one.
    static LinkRecoveryJob link_job(std::string const& url, Json info = Json::object())
    {
        return { url, "您的电子发票", "url_1", std::move(info) };
    }

    bool no_job_folder_left() const { return fs::is_empty(m_temp_root); }
    // Runs before the members are destroyed, so a /slow handler still waiting leaves its loop at
    // the next 50 ms step instead of sitting out its 20 s.
    ~BoundedUrlRecovery() override { m_stopping = true; }

    TempDir m_dir;
    fs::path m_staging = m_dir / "staging";
    fs::path m_temp_root = m_dir / "tmp";
    fs::path m_seams = m_dir / "seams.json";
    // Set by the test thread and read by a server thread, hence atomic.
    std::atomic<bool> m_stopping { false };
    // Keep this last: members are destroyed in reverse order, so the server goes first, while
    // m_stopping, which its handler reads, still exists.
    std::unique_ptr<LoopbackHttpServer> m_shop;
};

TEST_F(BoundedUrlRecovery, GenericInvoicePageComesBackAsAPromotedPdf)
{
    BoundedUrlRecoveryClient client(test_worker_options());
    auto records = client.process_invoice_links_json(link_job(m_shop->url("shop.test", "/invoice/1")));
    ASSERT_EQ(records.size(), 1u) << records;
    auto const& record = records[0];
    EXPECT_EQ(record["status"], "downloaded") << record;
    EXPECT_EQ(record["download_mode"], "page_pdf");
    EXPECT_EQ(record["page_title"], "电子发票 No. 20240001");
    fs::path pdf = record["pdf_path"].get<std::string>();
    // The PDF must have left the job folder for staging, since the job folder is already gone when
    // these checks run.
    EXPECT_EQ(pdf.parent_path(), m_staging / "u");
    EXPECT_TRUE(pdf.filename().string().starts_with("u_") && pdf.filename().string().ends_with("_0.pdf")) << pdf;
    ASSERT_TRUE(fs::is_regular_file(pdf));
    // The signature and a size over 1024 bytes tell a rendered page from an empty or broken file.
    EXPECT_EQ(core::read_file(pdf).substr(0, 4), "%PDF");
    EXPECT_GT(fs::file_size(pdf), 1024u);
    EXPECT_TRUE(no_job_folder_left());
    EXPECT_EQ(processes_mentioning(m_temp_root), 0u);

    // A members' page is skipped: a failure record, and nothing in non-metadata mode.
    auto skipped = client.process_invoice_links_json(link_job(m_shop->url("shop.test", "/members")));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["status"], "skipped");
    EXPECT_EQ(skipped[0]["reason_code"], "URL_NON_INVOICE_PAGE_SKIPPED");
    EXPECT_TRUE(client.downloaded_paths(link_job(m_shop->url("shop.test", "/members"))).empty());
    EXPECT_TRUE(no_job_folder_left());
}

TEST_F(BoundedUrlRecovery, HangingWorkerIsKilledWithItsBrowserAtTheDeadline)
{
    // The constructor wrote false, so the file is rewritten before the client launches a worker
    // with its path.
    write_seams(true);
    BoundedUrlRecoveryClient client(test_worker_options());
    auto started = Clock::now();
    auto records = client.process_invoice_links(link_job(m_shop->url("shop.test", "/invoice/2")));
    auto took = Clock::now() - started;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "failed");
    EXPECT_EQ(records[0].reason_code, "URL_RECOVERY_DEADLINE_EXCEEDED");
    EXPECT_EQ(records[0].message, "URL recovery worker exceeded its deadline.");
    // A generic link has 12 s; the provider link in WorkerFailuresBecomeOneFailureRecord has 30 s.
    EXPECT_EQ(records[0].timing_ms, (Json { { "deadline_ms", 12000.0 } }));
    // The lower bound shows that the worker had its full time, and the upper one leaves 4 s for
    // the kill and the cleanup.
    EXPECT_GE(took, 12s);
    EXPECT_LT(took, 16s);
    // The browser's command line names the job folder, so a count of 0 shows that it ended with
    // the worker and was not orphaned.
    EXPECT_EQ(processes_mentioning(m_temp_root), 0u);
    EXPECT_TRUE(no_job_folder_left());
}

// The worker's waits end before its deadline, so a page that never answers is the
// link's own timeout, written in time, rather than a killed worker.
TEST_F(BoundedUrlRecovery, APageThatNeverAnswersTimesOutInsideTheDeadline)
{
    BoundedUrlRecoveryClient client(test_worker_options());
    auto started = Clock::now();
    auto records = client.process_invoice_links_json(link_job(m_shop->url("shop.test", "/slow")));
    // The handler holds for 20 s and a kill comes no earlier than 12 s, so a shorter run means
    // that the worker gave up by itself.
    EXPECT_LT(Clock::now() - started, 12s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["reason_code"], "URL_PAGE_TIMEOUT") << records[0];
    EXPECT_EQ(processes_mentioning(m_temp_root), 0u);
    EXPECT_TRUE(no_job_folder_left());
}

TEST_F(BoundedUrlRecovery, WorkerFailuresBecomeOneFailureRecord)
{
    auto options = test_worker_options();
    // Exits at once with a failure status and writes no result, so the record checked below has to
    // be made by the client.
    options.worker_command = { "/bin/false" };
    BoundedUrlRecoveryClient failing(options);
    Json baiwang { { "provider_family", "baiwang" }, { "source_url", "https://pis.baiwang.com/x?param=1" } };
    auto records = failing.process_invoice_links(link_job("https://pis.baiwang.com/x?param=1", baiwang));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason_code, "URL_RECOVERY_WORKER_FAILED");
    // The family can only come from the job's info, as the worker reported nothing.
    EXPECT_EQ(records[0].provider_family, "baiwang");
    EXPECT_EQ(records[0].timing_ms, (Json { { "deadline_ms", 30000.0 } }));

    // Here the process cannot even be started; the caller still gets a record and not an
    // exception.
    options.worker_command = { "/nonexistent/worker" };
    BoundedUrlRecoveryClient unstartable(options);
    // at() throws on an empty list, so a missing record fails the test instead of reading past the
    // end.
    EXPECT_EQ(unstartable.process_invoice_links(link_job("https://x.example/fp")).at(0).reason_code,
        "URL_RECOVERY_WORKER_FAILED");

    // A text without links: the worker finds nothing; no family keeps it empty, a
    // provider group without links is a failed worker.
    BoundedUrlRecoveryClient client(test_worker_options());
    EXPECT_TRUE(client.process_invoice_links(link_job("no link in this text")).empty());
    auto empty_group = client.process_invoice_links(link_job("", Json { { "provider_family", "baiwang" } }));
    ASSERT_EQ(empty_group.size(), 1u);
    EXPECT_EQ(empty_group[0].reason_code, "URL_RECOVERY_WORKER_FAILED");
    EXPECT_TRUE(no_job_folder_left());
}

TEST_F(BoundedUrlRecovery, ProviderGroupEndsVisiblyUnresolvedUntilItsRoadIsBuilt)
{
    BoundedUrlRecoveryClient client(test_worker_options());
    Json info { { "provider_family", "baiwang" }, { "source_url", "https://pis.baiwang.com/smkp-vue/previewInvoiceAllEle?param=1" } };
    auto records = client.process_invoice_links_json(link_job(info["source_url"], info));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "provider_recovery_failed");
    EXPECT_EQ(records[0]["reason_code"], "PROVIDER_ROAD_UNAVAILABLE");
    // The failure record still carries the link, so it is not lost with the failed recovery.
    EXPECT_EQ(records[0]["candidate_urls"], Json::array({ info["source_url"] }));
}

TEST_F(BoundedUrlRecovery, ProductWorkerRefusesLoopbackLinks)
{
    auto options = test_worker_options();
    options.worker_command = { TW_BINARY_DIR "/bin/tallywick", "--url-recovery-worker" };
    BoundedUrlRecoveryClient client(options);
    auto records = client.process_invoice_links_json(link_job(m_shop->url(std::string_view("127.0.0.1"), "/invoice/3")));
    ASSERT_EQ(records.size(), 1u) << records;
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["reason_code"], "URL_POLICY_REJECTED") << records[0];
    // The server saw no request, so the link was refused before it was fetched and not after a
    // failed download.
    EXPECT_EQ(m_shop->request_count(), 0u);
    EXPECT_TRUE(no_job_folder_left());
}

}
}
