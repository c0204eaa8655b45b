// Runs that file invoices, started through InvoiceAppAPI as the page starts them: the
// settings saved first, start_processing, get_progress polled until the run ends.
// The mailbox is a real Dovecot seeded with generated invoice mail (MuPDF-made PDFs,
// a zip, a GBK message, ride and hotel pairs, a scan only the model can read, noise);
// the model service is the loopback stand-in. The run's TLS trust of both servers
// comes through the stage actions' seams; everything else is the product's.

#include "app/app_api.h"
#include "app/app_directories.h"
#include "app/build_identity.h"
#include "app/run_context.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/ascii.h"
#include "core/atomic_file.h"
#include "core/unicode.h"
#include "platform/secret_store.h"
#include "pipeline/bounded_url_recovery_client.h"
#include "tests/support/browser_printed_invoices.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/app_api_test_access.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/filing_mail.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/model_service_stand_in.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
namespace mf = test_support::mail_fixture;
namespace pdf = test_support::invoice_pdf;
using Access = InvoiceAppAPITestAccess;
using core::Json;
using test_support::DovecotFixture;
using test_support::ModelServiceStandIn;
using test_support::TempDir;

constexpr char const* REVISION = "0123456789abcdef0123456789abcdef01234567";
constexpr char const* API_KEY = "sk-filing-test-7c41d2";
using test_support::filing_mail::einvoice;
using test_support::filing_mail::mail;
using test_support::filing_mail::pdf_attachment;
using test_support::filing_mail::PURCHASER;
using test_support::filing_mail::utc;

// The scan only the model reads, and what the stand-in answers for it.
constexpr char const* SCAN_SELLER = "上海晨光文具有限公司";
std::string const SCAN_FIELDS = R"({"is_invoice": true, "Date": "20250912", "Purchaser": "上海岚澈投资有限公司",
    "Seller": "上海晨光文具有限公司", "Amount": "120.00", "InvoiceCode": "", "InvoiceNumber": "25312000000555000111",
    "Type": "其他"})";
std::string const SCAN_OCR = "# 电子发票（普通发票）\n发票号码：25312000000555000111\n开票日期：2025年09月12日\n"
                             "购买方名称：上海岚澈投资有限公司\n销售方名称：上海晨光文具有限公司\n"
                             "*办公用品*打印纸\n价税合计（小写）¥120.00";

std::string scanned_invoice()
{
    return pdf::scanned_pdf(pdf::all_electronic_einvoice(einvoice("25312000000555000111", "2025年09月12日",
        SCAN_SELLER, "*办公用品*打印纸", "106.19", "13.81", "120.00")));
}

// The main mailbox: attachments only. Nine messages, eight of them in September.
void seed_filing_mailbox(DovecotFixture& dovecot)
{
    // 1. A standard e-invoice for a meal.
    dovecot.add_message(mail("电子发票 25312000000123456789", "Fri, 05 Sep 2025 12:30:00 +0800",
                            { mf::text_part("您好，您的电子发票已开具，请查收附件。"),
                                pdf_attachment("dzfp_25312000000123456789.pdf", pdf::all_electronic_einvoice()) }),
        utc(2025, 9, 5, 4));
    // 2. Two hotel invoices in one zip.
    std::string zip = mf::zip_archive({
        { "发票1.pdf",
            pdf::all_electronic_einvoice(einvoice("25312000000200000001", "2025年09月06日", "杭州西溪宾馆有限公司",
                "*住宿服务*住宿费", "424.53", "25.47", "450.00")) },
        { "发票2.pdf",
            pdf::all_electronic_einvoice(einvoice("25312000000200000002", "2025年09月07日", "杭州湖滨酒店有限公司",
                "*住宿服务*住宿费", "584.91", "35.09", "620.00")) },
    });
    dovecot.add_message(mail("酒店发票两张", "Sun, 07 Sep 2025 09:00:00 +0800",
                            { mf::text_part("两张住宿发票见压缩包。"), mf::attachment("hotel_invoices.zip", "application/zip", zip) }),
        utc(2025, 9, 7, 1));
    // 3. A toll invoice in a message written in GBK, its file name too.
    {
        mf::MailHeaders headers;
        headers.from = "=?gbk?B?" + mf::base64(mf::gb18030("高速公路"), 0) + "?= <etc@example.com>";
        headers.subject = mf::encoded_word_b("gbk", mf::gb18030("通行费电子发票"));
        headers.date = "Mon, 08 Sep 2025 18:00:00 +0800";
        std::string name = mf::gb18030("通行费发票.pdf");
        auto body = mf::multipart("mixed",
            { mf::text_part(mf::gb18030("尊敬的用户，附件为您的通行费电子发票。"), "gbk"),
                mf::attachment_with_headers("application/pdf; name=\"" + mf::encoded_word_b("gbk", name) + "\"",
                    "attachment;\r\n " + mf::rfc2231_parameter("filename", "gbk", name),
                    pdf::all_electronic_einvoice(einvoice("25332000000300000003", "2025年09月08日",
                        "浙江沪杭甬高速公路股份有限公司", "*经营租赁*通行费", "33.98", "1.02", "35.00"))) });
        dovecot.add_message(mf::build_message(headers, body), utc(2025, 9, 8, 10));
    }
    // 4. A DiDi ride invoice with its itinerary.
    dovecot.add_message(mail("滴滴出行电子发票及行程报销单", "Tue, 09 Sep 2025 20:00:00 +0800",
                            { mf::text_part("感谢您使用滴滴出行。"),
                                pdf_attachment("滴滴电子发票.pdf", pdf::didi_invoice(PURCHASER, "35.50")),
                                pdf_attachment("滴滴出行行程报销单.pdf", pdf::didi_itinerary("35.50", "2025-09-04")) },
                            "滴滴出行 <invoice@didiglobal.example>"),
        utc(2025, 9, 9, 12));
    // 5. A hotel invoice with its folio.
    dovecot.add_message(mail("住宿发票及水单", "Wed, 10 Sep 2025 10:00:00 +0800",
                            { mf::text_part("附件为住宿发票及账单。"),
                                pdf_attachment("住宿发票.pdf",
                                    pdf::all_electronic_einvoice(einvoice("25312000000400000004", "2025年09月10日",
                                        "上海静安香格里拉大酒店有限公司", "*住宿服务*住宿费", "649.06", "38.94", "688.00"))),
                                pdf_attachment("酒店水单.pdf",
                                    pdf::chinese_hotel_folio("上海静安香格里拉大酒店", "张伟", "688.00", "2025-09-10")) }),
        utc(2025, 9, 10, 2));
    // 6. A scanned invoice: no text, only the model reads it.
    dovecot.add_message(mail("扫描件发票", "Fri, 12 Sep 2025 15:00:00 +0800",
                            { mf::text_part("发票扫描件请查收。"), pdf_attachment("scan_20250912.pdf", scanned_invoice()) }),
        utc(2025, 9, 12, 7));
    // 7. Marketing noise.
    dovecot.add_message(mail("【会员日】全场五折，仅限今日", "Sat, 13 Sep 2025 08:00:00 +0800",
                            { mf::text_part("亲爱的会员，今日全场五折，欢迎选购。退订请回复 TD。"),
                                mf::inline_image("pixel.gif", "image/gif", mf::tracking_gif(), "pixel@shop") },
                            "商城 <promo@shop.example>"),
        utc(2025, 9, 13, 0));
    // 8. An invoice outside the range.
    dovecot.add_message(mail("电子发票 25312000000900000009", "Fri, 03 Oct 2025 12:00:00 +0800",
                            { mf::text_part("请查收电子发票。"),
                                pdf_attachment("dzfp_25312000000900000009.pdf",
                                    pdf::all_electronic_einvoice(einvoice("25312000000900000009", "2025年10月03日",
                                        "北京全聚德烤鸭股份有限公司", "*餐饮服务*餐费", "62.26", "3.74", "66.00"))) }),
        utc(2025, 10, 3, 4));
}

// What the September run files, each in its typed folder under its uniform name; the
// two pairs renamed side by side.
std::set<std::string> const EXPECTED_FILES {
    "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf",
    "住宿发票/20250906_住宿发票_450.00_杭州西溪宾馆有限公司.pdf",
    "住宿发票/20250907_住宿发票_620.00_杭州湖滨酒店有限公司.pdf",
    "过路费/20250908_过路费_35.00_浙江沪杭甬高速公路股份有限公司.pdf",
    "打车/0905-滴滴-01-发票_35.50元.pdf",
    "打车/0905-滴滴-01-行程单_35.50元.pdf",
    "住宿发票/20250910-住宿-01-发票_688.00元.pdf",
    "住宿发票/20250910-住宿-01-水单_688.00元.pdf",
    "其他/20250912_其他_120.00_上海晨光文具有限公司.pdf",
};

// Every regular file below `root` (hidden folders and the retention area aside), as
// "folder/name".
std::set<std::string> filed_files(fs::path const& root)
{
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().filename().string();
        if (it->is_directory() && name.starts_with(".")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

std::string listing(std::set<std::string> const& files)
{
    std::string out;
    for (auto const& file : files)
        out += "  " + file + "\n";
    return out;
}

std::vector<std::string> log_messages(Json const& state)
{
    std::vector<std::string> out;
    for (auto const& entry : state["logs"])
        out.push_back(entry.value("msg", ""));
    return out;
}

class RunFilesInvoices : public ::testing::Test {
protected:
    TempDir root;
    fs::path save_dir = root / "发票输出";
    std::shared_ptr<UserSettingsStore> store;
    std::unique_ptr<DovecotFixture> dovecot;
    std::unique_ptr<ModelServiceStandIn> model;
    MailSessionSeams mail_seams;
    ProcessingSeams processing_seams;
    std::vector<Json> polls; // every get_progress answer of the last run
    // The save folders' history lives under the settings directory: here, the test's.
    std::optional<test_support::ScopedEnvironmentVariable> roaming_env;

    void SetUp() override
    {
        if (!DovecotFixture::available())
            GTEST_SKIP() << "dovecot is not installed";
        roaming_env.emplace("APPDATA", (root / "roaming").string());
        test_support::shared_secret_service_session();
        set_explicit_run_context_path("");
        store = std::make_shared<UserSettingsStore>(root / "settings" / "user_settings.json", std::vector<fs::path> {},
            platform::system_secret_store());
        dovecot = std::make_unique<DovecotFixture>();
        model = std::make_unique<ModelServiceStandIn>(API_KEY);
        mail_seams.connection_options.ca_file = dovecot->ca_file().string();
        mail_seams.connection_options.connect_address = "127.0.0.1";
        processing_seams.model_ca_file = model->ca_file();
        processing_seams.model_retry_sleep = [](double) { };
        processing_seams.provider_retry_delay_seconds = 0.2;
    }

    void TearDown() override { set_explicit_run_context_path(""); }

    std::unique_ptr<InvoiceAppAPI> make_api()
    {
        InvoiceAppAPI::Options o;
        o.revision_resolver = [] { return std::string(REVISION); };
        o.settings_store = store;
        o.runtime_data_dir = root / "data";
        o.packaged_diagnostics_dir = root / "packaged";
        o.default_save_path = root / "desktop" / "发票整理";
        o.packaged = false;
        o.build_identity = default_build_identity();
        o.dependencies_builder = [this](StageActionInputs const& inputs) {
            return build_run_dependencies_with_seams(inputs, mail_seams, processing_seams);
        };
        return std::make_unique<InvoiceAppAPI>(std::move(o));
    }

    // As the page: save the settings, start, poll until the run has ended.
    Json run_september(InvoiceAppAPI& api)
    {
        Json settings { { "imap_host", dovecot->host_name() }, { "imap_port", dovecot->port() },
            { "glm_api_base", model->api_base() }, { "company", "岚澈" }, { "remember_settings", true } };
        Json saved = api.save_user_settings(settings);
        EXPECT_EQ(saved.value("success", false), true) << saved.dump();
        Json started = api.start_processing(
            "", save_dir.string(), "2025-09-01", "2025-09-30", dovecot->user(), dovecot->password(), API_KEY);
        EXPECT_EQ(started.value("message", ""), "任务已启动") << started.dump();
        polls.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (std::chrono::steady_clock::now() < deadline) {
            Json progress = api.get_progress();
            polls.push_back(progress);
            std::string state = progress.value("run_state", "");
            if (state == "completed" || state == "failed")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Access::worker(api).wait();
        return polls.empty() ? Json() : polls.back();
    }

    std::string why(InvoiceAppAPI& api)
    {
        Json state = Access::state(api);
        return Access::text(api, "last_error") + "\n" + state["logs"].dump(1) + "\nerrors: "
            + state["error_invoices"].dump(1) + "\nfiles:\n" + listing(filed_files(save_dir));
    }
};

TEST_F(RunFilesInvoices, ARunFromThePageFilesEveryInvoiceOfTheRangeUnderItsUniformName)
{
    seed_filing_mailbox(*dovecot);
    dovecot->start();
    for (char const* name : { "glm-4-flash", "glm-4.5v" })
        model->set_default(name, ModelServiceStandIn::chat(SCAN_FIELDS));
    model->set_default("glm-ocr", ModelServiceStandIn::ocr(SCAN_OCR));

    auto api = make_api();
    Json last = run_september(*api);
    ASSERT_EQ(last.value("run_state", ""), "completed") << why(*api);
    EXPECT_EQ(last.value("status_text", ""), "处理完成");
    EXPECT_EQ(Access::events(*api).store()->terminal_reason(), "COMPLETED");

    std::set<std::string> const& expected = EXPECTED_FILES;
    std::set<std::string> files = filed_files(save_dir);
    for (auto const& file : expected)
        EXPECT_TRUE(files.contains(file)) << "missing " << file << "\n" << why(*api);
    // Nothing else was filed: no manual review, no second copy, nothing from October.
    for (auto const& file : files)
        EXPECT_TRUE(expected.contains(file) || file == "processed_records.json") << "unexpected " << file;

    Json state = Access::state(*api);
    EXPECT_EQ(state["stats"].value("emails", -1), 7) << why(*api);
    EXPECT_EQ(state["stats"].value("invoices", -1), 9);
    EXPECT_EQ(state["stats"].value("errors", -1), 0) << state["error_invoices"].dump(1);
    ASSERT_EQ(state["processed_invoices"].size(), 9u);
    std::set<std::string> categories;
    for (auto const& entry : state["processed_invoices"])
        categories.insert(entry.value("category", ""));
    EXPECT_EQ(categories, (std::set<std::string> { "餐饮", "住宿发票", "过路费", "打车", "其他" }));
    // Each filed entry points at its file as it is named now (pairs renamed included).
    for (auto const& entry : state["processed_invoices"])
        EXPECT_TRUE(fs::is_regular_file(entry.value("path", ""))) << entry.dump();
    // The results area lists them with their totals per folder, at their files.
    Json results = api->get_results();
    ASSERT_EQ(results["successInvoices"].size(), 9u) << results.dump(1);
    for (auto const& entry : results["successInvoices"])
        EXPECT_TRUE(fs::is_regular_file(entry.value("path", ""))) << entry.dump();
    Json totals = Json::object();
    for (auto const& row : results["categoryTotals"])
        totals[row.value("category", "")] = std::to_string(row.value("count", 0)) + " / " + row.value("total", "");
    EXPECT_EQ(totals,
        (Json { { "住宿发票", "4 / 1758.00" }, { "其他", "1 / 120.00" }, { "打车", "2 / 35.50" }, { "过路费", "1 / 35.00" },
            { "餐饮", "1 / 88.00" } }))
        << results["categoryTotals"].dump(1);
    EXPECT_EQ(results["groupedErrorInvoices"].size(), 0u) << results["groupedErrorInvoices"].dump(1);

    // Only the scan went to the model service; the rest was read locally.
    EXPECT_EQ(model->request_count("glm-ocr") + model->request_count("glm-4.5v"), 1u);
    EXPECT_EQ(model->request_count("glm-4-flash"), 1u);
    for (auto const& received : model->received())
        EXPECT_EQ(received.authorization, std::string("Bearer ") + API_KEY);

    // Progress moved while the run worked, and never went back.
    int previous = 0;
    std::set<int> seen;
    for (auto const& poll : polls) {
        int progress = poll.value("progress", 0);
        EXPECT_GE(progress, previous);
        previous = progress;
        seen.insert(progress);
    }
    EXPECT_EQ(previous, 100);
    EXPECT_GE(seen.size(), 3u);
    // The secrets never reached what the page sees.
    std::string snapshot = state.dump();
    EXPECT_EQ(snapshot.find(dovecot->password()), std::string::npos);
    EXPECT_EQ(snapshot.find(API_KEY), std::string::npos);
    // The trace file was written at close, one line per document.
    fs::path trace = root / "data" / "diagnostics" / "debug_trace.jsonl";
    EXPECT_TRUE(fs::is_regular_file(trace));
}

// The forms a secret can take in a file: as written, in either case, hexadecimal,
// and base64 at each of the three alignments it can have inside a longer text.
std::vector<std::string> forms_of(std::string const& secret)
{
    std::vector<std::string> forms { secret, core::ascii_upper(secret), core::ascii_lower(secret) };
    std::string hex;
    for (unsigned char c : secret) {
        static char const digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    forms.push_back(hex);
    for (size_t shift = 0; shift < 3; ++shift) {
        std::string text = std::string(shift, 'A') + secret;
        std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
            reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
        encoded.resize(static_cast<size_t>(n));
        // Only whole groups made of the secret's bytes alone.
        size_t begin = shift == 0 ? 0 : 4;
        size_t end = 4 * (text.size() / 3);
        if (end > begin + 4)
            forms.push_back(encoded.substr(begin, end - begin));
    }
    return forms;
}

TEST_F(RunFilesInvoices, NoFileTheRunWroteHoldsASecretOrTheAddressOutsideTheSettings)
{
    seed_filing_mailbox(*dovecot);
    dovecot->start();
    for (char const* name : { "glm-4-flash", "glm-4.5v" })
        model->set_default(name, ModelServiceStandIn::chat(SCAN_FIELDS));
    model->set_default("glm-ocr", ModelServiceStandIn::ocr(SCAN_OCR));
    auto api = make_api();
    ASSERT_EQ(run_september(*api).value("run_state", ""), "completed") << why(*api);
    Json exported = api->export_run_summary();
    ASSERT_EQ(exported.value("success", false), true) << exported.dump();

    struct Secret {
        char const* what;
        std::vector<std::string> forms;
        bool allowed_in_settings;
    } const secrets[] = {
        { "authorisation code", forms_of(dovecot->password()), false },
        { "API key", forms_of(API_KEY), false },
        { "mailbox address", forms_of(dovecot->user()), true },
    };
    fs::path const settings_file = root / "settings" / "user_settings.json";
    size_t scanned = 0;
    // Everything the program writes lies under the test's root: the save folder, the
    // settings, the runtime data (state, diagnostics, temporary and staging folders)
    // and the export.
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().filename().string();
        for (auto const& secret : secrets)
            for (auto const& form : secret.forms)
                EXPECT_EQ(name.find(form), std::string::npos) << secret.what << " in the name " << it->path();
        if (!it->is_regular_file())
            continue;
        ++scanned;
        std::string bytes = core::read_file(it->path());
        for (auto const& secret : secrets) {
            if (secret.allowed_in_settings && it->path() == settings_file)
                continue;
            for (auto const& form : secret.forms)
                EXPECT_EQ(bytes.find(form), std::string::npos) << secret.what << " (" << form << ") in " << it->path();
        }
    }
    EXPECT_GE(scanned, 12u); // the nine filed documents, the settings, the state and more
    // The one place the address may stand is really read by this scan.
    EXPECT_NE(core::read_file(settings_file).find(dovecot->user()), std::string::npos);
}

// The model service refuses every call: with 402 (no balance) or 401 (a refused key).
TEST_F(RunFilesInvoices, ARefusingModelServiceFailsTheRunAfterFilingWhatWasReadLocally)
{
    seed_filing_mailbox(*dovecot);
    dovecot->start();
    struct Case {
        int http_status;
        char const* business_code;
        char const* reason_code;
        char const* status_text;
        char const* user_message;
        bool quota_mark;
    };
    Case const cases[] = {
        { 402, "1113", "QUOTA_EXHAUSTED", "GLM API 额度不足", "GLM API 额度已耗尽，请充值或更换可用的 API Key。", true },
        { 401, "1000", "REMOTE_AUTH_FAILED", "GLM API 身份验证失败", "GLM API 身份验证失败，请检查 API Key。", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason_code);
        save_dir = root / ("发票输出-" + std::to_string(c.http_status));
        for (char const* name : { "glm-ocr", "glm-4-flash", "glm-4.5v" })
            model->set_default(name, ModelServiceStandIn::error(c.http_status, c.business_code));

        auto api = make_api();
        Json last = run_september(*api);
        EXPECT_EQ(last.value("run_state", ""), "failed") << why(*api);
        EXPECT_EQ(last.value("status_text", ""), c.status_text);
        EXPECT_EQ(Access::events(*api).store()->terminal_reason(), c.reason_code);
        EXPECT_TRUE(Access::text(*api, "last_error").starts_with(std::string(c.user_message) + " [" + c.reason_code))
            << Access::text(*api, "last_error");
        Json state = Access::state(*api);
        EXPECT_EQ(state.value("quota_exhausted", false), c.quota_mark);
        // The run never says it completed.
        for (auto const& poll : polls)
            EXPECT_NE(poll.value("run_state", ""), "completed");
        for (auto const& line : log_messages(state))
            EXPECT_NE(line, "处理循环已完成。");

        // What the local parsers read is filed, pairs included; the scan is not, and
        // nothing claims it.
        std::set<std::string> files = filed_files(save_dir);
        for (char const* file : { "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf",
                 "过路费/20250908_过路费_35.00_浙江沪杭甬高速公路股份有限公司.pdf", "打车/0905-滴滴-01-发票_35.50元.pdf",
                 "住宿发票/20250910-住宿-01-水单_688.00元.pdf" })
            EXPECT_TRUE(files.contains(file)) << "missing " << file << "\n" << why(*api);
        for (auto const& file : files)
            EXPECT_EQ(file.find(SCAN_SELLER), std::string::npos) << file;
        EXPECT_EQ(state["processed_invoices"].size(), 8u) << why(*api);
    }
    EXPECT_GE(model->request_count("glm-ocr") + model->request_count("glm-4-flash") + model->request_count("glm-4.5v"),
        2u);
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> file_bytes(fs::path const& root)
{
    std::map<std::string, std::string> out;
    for (auto const& file : filed_files(root))
        out[file] = core::read_file(root / file);
    return out;
}

TEST_F(RunFilesInvoices, RunsAgainOverTheSameMailFileNothingTwiceEvenAfterAFailedRun)
{
    seed_filing_mailbox(*dovecot);
    dovecot->start();

    // 1. The model service refuses: what was read locally is filed, the run fails.
    for (char const* name : { "glm-ocr", "glm-4-flash", "glm-4.5v" })
        model->set_default(name, ModelServiceStandIn::error(402, "1113"));
    {
        auto api = make_api();
        ASSERT_EQ(run_september(*api).value("run_state", ""), "failed") << why(*api);
        ASSERT_EQ(Access::state(*api)["processed_invoices"].size(), 8u) << why(*api);
    }
    auto after_failure = file_bytes(save_dir);

    // 2. The service answers again: only the scan is new; nothing is filed a second
    //    time under another name.
    for (char const* name : { "glm-4-flash", "glm-4.5v" })
        model->set_default(name, ModelServiceStandIn::chat(SCAN_FIELDS));
    model->set_default("glm-ocr", ModelServiceStandIn::ocr(SCAN_OCR));
    {
        auto api = make_api();
        ASSERT_EQ(run_september(*api).value("run_state", ""), "completed") << why(*api);
        Json state = Access::state(*api);
        ASSERT_EQ(state["processed_invoices"].size(), 1u) << why(*api);
        EXPECT_NE(state["processed_invoices"][0].value("merchant", "").find(SCAN_SELLER), std::string::npos);
    }
    std::set<std::string> files;
    for (auto const& file : filed_files(save_dir)) {
        if (!file.starts_with("_audit_retention/")) // the refused scan's evidence of run 1
            files.insert(file);
    }
    EXPECT_EQ(files, EXPECTED_FILES) << listing(files);
    for (auto const& [file, bytes] : after_failure)
        EXPECT_EQ(core::read_file(save_dir / file), bytes) << file << " was left as it was";

    // 3. Once more after a completed run: nothing is read, nothing filed, nothing changed.
    auto after_completion = file_bytes(save_dir);
    auto model_calls = model->received().size();
    {
        auto api = make_api();
        ASSERT_EQ(run_september(*api).value("run_state", ""), "completed") << why(*api);
        Json state = Access::state(*api);
        EXPECT_EQ(state["processed_invoices"].size(), 0u) << why(*api);
        EXPECT_EQ(state["error_invoices"].size(), 0u) << state["error_invoices"].dump(1);
    }
    EXPECT_EQ(file_bytes(save_dir), after_completion);
    EXPECT_EQ(model->received().size(), model_calls);

    // The history is the save folder's own, under the settings directory, not in it.
    fs::path state_dir = output_state_directory(save_dir.string());
    EXPECT_TRUE(state_dir.string().starts_with((root / "roaming").string())) << state_dir;
    Json run_state = core::parse_json(core::read_file(state_dir / "run_state.json"));
    EXPECT_EQ(run_state.value("status", ""), "completed");
    // Nine filed; the itinerary and the folio carry no invoice number.
    EXPECT_EQ(run_state.value("business_record_count", 0), 7) << run_state.dump();
}

// The meal invoice and the ride pair as attachments, then a mail whose invoice sits
// behind a link.
void seed_link_mailbox(DovecotFixture& dovecot, std::string const& link)
{
    dovecot.add_message(mail("电子发票 25312000000123456789", "Fri, 05 Sep 2025 12:30:00 +0800",
                            { mf::text_part("请查收附件。"),
                                pdf_attachment("dzfp_25312000000123456789.pdf", pdf::all_electronic_einvoice()) }),
        utc(2025, 9, 5, 4));
    dovecot.add_message(mail("滴滴出行电子发票及行程报销单", "Tue, 09 Sep 2025 20:00:00 +0800",
                            { mf::text_part("感谢您使用滴滴出行。"),
                                pdf_attachment("滴滴电子发票.pdf", pdf::didi_invoice(PURCHASER, "35.50")),
                                pdf_attachment("滴滴出行行程报销单.pdf", pdf::didi_itinerary("35.50", "2025-09-04")) }),
        utc(2025, 9, 9, 12));
    dovecot.add_message(mail("【电子发票】您收到一张新的电子发票", "Thu, 11 Sep 2025 11:00:00 +0800",
                            { mf::html_part("<p>尊敬的客户：您好！您的电子发票已开具。</p><p>发票号码：25312000000777000777</p>"
                                            "<p>价税合计：¥88.00</p><p><a href=\""
                                + link + "\">点击查看发票</a></p>") }),
        utc(2025, 9, 11, 3));
}

// The invoice page of a platform the program knows nothing of: an e-invoice drawn in
// HTML, as such platforms show it.
std::string linked_invoice_page()
{
    std::string html;
    for (auto const& page : test_support::browser_print::html_invoices()) {
        if (page.name == "browser_einvoice")
            html = page.html;
    }
    // Printed on A4 (narrower than the fixture's Letter prints) the party cells keep
    // their lines only in a smaller type.
    for (auto [from, to] : { std::pair<std::string, std::string> { "font-size:12px", "font-size:10px" },
             { "25312000000123456789", "25312000000777000777" },
             { "杭州西湖食府餐饮管理有限公司", "杭州湖畔咖啡有限公司" }, { "2025年09月05日", "2025年09月11日" } }) {
        for (size_t at = html.find(from); at != std::string::npos; at = html.find(from, at + to.size()))
            html.replace(at, from.size(), to);
    }
    return html;
}

// A loopback invoice platform ("fapiao.test") and the test-only recovery worker that
// may reach it; the run itself is the product's.
class RunRecoversLinks : public RunFilesInvoices {
protected:
    void SetUp() override
    {
        RunFilesInvoices::SetUp();
        if (IsSkipped())
            return;
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
        platform = std::make_unique<test_support::LoopbackHttpServer>(
            test_support::LoopbackHttpServer::Options { true, { "fapiao.test" } });
        platform->get("/v/(\\w+)", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(linked_invoice_page(), "text/html; charset=utf-8");
        });
        platform->get("/slow/(\\w+)", [this](httplib::Request const&, httplib::Response& response) {
            for (int i = 0; i < 300 && !stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            response.set_content(linked_invoice_page(), "text/html; charset=utf-8");
        });
        platform->start();
        fs::path seams = root / "worker_seams.json";
        core::write_json_atomic(seams, Json { { "hosts", Json { { "fapiao.test", platform->port() } } },
                                             { "ca_file", platform->ca_file().string() } });
        processing_seams.recovery_worker_command = { TW_BINARY_DIR "/tests/tallywick_test_recovery_worker", "--seams",
            seams.string(), "--url-recovery-worker" };
    }
    void TearDown() override
    {
        stopping = true;
        platform.reset();
        RunFilesInvoices::TearDown();
    }

    std::atomic<bool> stopping { false };
    std::unique_ptr<test_support::LoopbackHttpServer> platform;
};

TEST_F(RunRecoversLinks, AnInvoiceBehindAGenericLinkIsFiledUnderItsUniformName)
{
    seed_link_mailbox(*dovecot, platform->url("fapiao.test", "/v/7c1e"));
    dovecot->start();

    auto api = make_api();
    Json last = run_september(*api);
    Json state = Access::state(*api);
    EXPECT_EQ(last.value("run_state", ""), "completed") << why(*api);
    std::set<std::string> files = filed_files(save_dir);
    for (char const* file : { "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf",
             "餐饮/20250911_餐饮_88.00_杭州湖畔咖啡有限公司.pdf", "打车/0905-滴滴-01-发票_35.50元.pdf",
             "打车/0905-滴滴-01-行程单_35.50元.pdf" })
        EXPECT_TRUE(files.contains(file)) << "missing " << file << "\n" << why(*api);
    EXPECT_EQ(state["processed_invoices"].size(), 4u) << why(*api);
    EXPECT_EQ(platform->request_count(), 1u);
    EXPECT_EQ(model->received().size(), 0u);
}

TEST_F(RunRecoversLinks, AHangingLinkLeavesTheOtherDocumentsFiled)
{
    seed_link_mailbox(*dovecot, platform->url("fapiao.test", "/slow/7c1e"));
    dovecot->start();

    auto api = make_api();
    auto started = std::chrono::steady_clock::now();
    Json last = run_september(*api);
    Json state = Access::state(*api);
    // The link ends unresolved within its worker's deadline; the run goes on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    std::set<std::string> files = filed_files(save_dir);
    for (char const* file : { "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf", "打车/0905-滴滴-01-发票_35.50元.pdf",
             "打车/0905-滴滴-01-行程单_35.50元.pdf" })
        EXPECT_TRUE(files.contains(file)) << "missing " << file << "\n" << why(*api);
    EXPECT_EQ(state["processed_invoices"].size(), 3u) << why(*api);
    EXPECT_EQ(state["error_invoices"].size(), 1u) << why(*api);
    std::string error = state["error_invoices"].dump();
    EXPECT_TRUE(error.find("URL_PAGE_TIMEOUT") != std::string::npos
        || error.find("URL_RECOVERY_DEADLINE_EXCEEDED") != std::string::npos) << error;
    (void)last;
}

TEST_F(RunRecoversLinks, AProviderLinkWhoseRecoveryIsNotBuiltIsShownAndTheAttachmentsAreStillFiled)
{
    std::string link = "https://pis.baiwang.com/smkp-vue/previewInvoiceAllEle?param=6a0f3e2b9c1d4e5f";
    seed_link_mailbox(*dovecot, link);
    dovecot->start();

    auto api = make_api();
    Json last = run_september(*api);
    Json state = Access::state(*api);

    // The link is a strong provider's: unresolved, the run cannot complete.
    EXPECT_EQ(last.value("run_state", ""), "failed") << why(*api);
    EXPECT_EQ(Access::events(*api).store()->terminal_reason(), "PROCESSING_FAILED") << why(*api);
    EXPECT_EQ(last.value("status_text", ""), "处理失败");
    // The reason is visible in the log the page shows.
    auto lines = log_messages(state);
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(pipeline::PROVIDER_ROAD_UNAVAILABLE_NOTICE)), lines.end())
        << state["logs"].dump(1);
    // Every attachment of the other mails is filed all the same.
    std::set<std::string> files = filed_files(save_dir);
    for (char const* file : { "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf", "打车/0905-滴滴-01-发票_35.50元.pdf",
             "打车/0905-滴滴-01-行程单_35.50元.pdf" })
        EXPECT_TRUE(files.contains(file)) << "missing " << file << "\n" << why(*api);
    EXPECT_EQ(state["processed_invoices"].size(), 3u) << why(*api);
    EXPECT_EQ(model->received().size(), 0u);
}

// The run a user makes: the real program under `tallywick --serve`, called through its
// bridge exactly as the page calls it. Its trust store is a bundle of the two test CAs
// (SSL_CERT_FILE); the mail server is named by its loopback address, which its
// certificate carries.
TEST_F(RunFilesInvoices, TheRunThroughTheServedProgramFilesTheSameFolders)
{
    fs::path program_path = fs::path(TW_BINARY_DIR) / "bin" / "tallywick";
    ASSERT_TRUE(fs::exists(program_path));
    seed_filing_mailbox(*dovecot);
    dovecot->start();
    for (char const* name : { "glm-4-flash", "glm-4.5v" })
        model->set_default(name, ModelServiceStandIn::chat(SCAN_FIELDS));
    model->set_default("glm-ocr", ModelServiceStandIn::ocr(SCAN_OCR));
    fs::path bundle = root / "ca-bundle.pem";
    core::write_file_atomic(bundle, core::read_file(dovecot->ca_file()) + "\n" + core::read_file(model->ca_file()));
    fs::create_directories(root / "home");
    // The program keeps the user's secrets in the test's Secret Service, as on a desktop.
    char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    test_support::ServedProgram program(program_path, root / "home",
        { { "SSL_CERT_FILE", bundle.string() }, { "DBUS_SESSION_BUS_ADDRESS", bus } });
    ASSERT_TRUE(program.serving()) << program.output();

    Json settings { { "imap_host", "127.0.0.1" }, { "imap_port", dovecot->port() }, { "glm_api_base", model->api_base() },
        { "company", "岚澈" }, { "remember_settings", true } };
    auto saved = program.call("save_user_settings", Json::array({ settings }));
    ASSERT_EQ(saved.body.value("success", false), true) << saved.body.dump();
    auto started = program.call("start_processing",
        Json::array({ "", save_dir.string(), "2025-09-01", "2025-09-30", dovecot->user(), dovecot->password(), API_KEY }));
    ASSERT_EQ(started.body.value("message", ""), "任务已启动") << started.body.dump() << program.output();

    Json last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        last = program.call("get_progress").body;
        std::string state = last.value("run_state", "");
        if (state == "completed" || state == "failed")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(last.value("run_state", ""), "completed") << last.dump(1) << program.output();
    EXPECT_EQ(last.value("status_text", ""), "处理完成");
    std::set<std::string> files = filed_files(save_dir);
    for (auto const& file : EXPECTED_FILES)
        EXPECT_TRUE(files.contains(file)) << "missing " << file << "\n" << listing(files);
    for (auto const& file : files)
        EXPECT_TRUE(EXPECTED_FILES.contains(file) || file == "processed_records.json") << "unexpected " << file;
    EXPECT_EQ(last["stats"].value("invoices", -1), 9);
    EXPECT_EQ(program.output().find(API_KEY), std::string::npos);
    EXPECT_EQ(program.output().find(dovecot->password()), std::string::npos);
}

}
}
