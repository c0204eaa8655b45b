// One whole run as the page starts it: 1,000 messages in Dovecot, each with a standard
// e-invoice PDF the local parsers read, from admission (start_processing) to the run's
// end with every invoice filed. Reports wall time, documents filed per second, the
// process's peak resident memory and get_progress's answer times during the run.
//
//   run_filing_bench [message count] [poll interval in ms]    (default: 1000 10)
//
// Run it pinned as the target says: `taskset -c 0,1 build/bench/run_filing_bench`.
// Dovecot (a child) inherits the pinning. The model service points at a closed
// loopback port: nothing here needs it, and nothing leaves the machine.

#include "app/app_api.h"
#include "app/build_identity.h"
#include "app/run_context.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/logging.h"
#include "platform/secret_store.h"
#include "tests/bench/process_stats.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

using namespace tallywick;
namespace fs = std::filesystem;
namespace mf = test_support::mail_fixture;
namespace pdf = test_support::invoice_pdf;
using Clock = std::chrono::steady_clock;
using core::Json;

namespace {

// SELLERS and ITEMS are read with the same index % 5, so entry n of one belongs with entry n of
// the other. A new entry needs a partner and a new modulus.
char const* const SELLERS[] = { "杭州西湖食府餐饮管理有限公司", "上海静安香格里拉大酒店有限公司", "浙江沪杭甬高速公路股份有限公司",
    "北京全聚德烤鸭股份有限公司", "上海晨光文具有限公司" };
char const* const ITEMS[] = { "*餐饮服务*餐费", "*住宿服务*住宿费", "*经营租赁*通行费", "*餐饮服务*餐费", "*办公用品*打印纸" };

// Expects a non-negative amount in cents. The remainder is padded to two digits, so 5007 becomes
// "50.07".
std::string money(long cents)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld.%02ld", cents / 100, cents % 100);
    return buffer;
}

// The number is a fixed ten-digit prefix plus index + 1 padded to ten digits, so index 0 gives
// 25312000000000000001 and no two messages share an invoice number.
std::string invoice(size_t index, unsigned day)
{
    pdf::EinvoiceOptions o;
    char number[32];
    std::snprintf(number, sizeof number, "2531200000%010zu", index + 1);
    o.number = number;
    char date[32];
    std::snprintf(date, sizeof date, "2025年09月%02u日", day);
    o.date = date;
    o.seller = SELLERS[index % 5];
    o.item = ITEMS[index % 5];
    long total = 5000 + long(index) * 7;
    // Takes the 6% tax out of a tax-inclusive total, adding half the divisor to round to the
    // nearest cent: 5000 gives 30053 / 106 = 283. Net is then the difference, 4717, so net and tax
    // add up to the total exactly.
    long tax = (total * 6 + 53) / 106;
    o.total = money(total);
    o.tax = money(tax);
    o.net = money(total - tax);
    o.total_in_words = "";
    return pdf::all_electronic_einvoice(o);
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count yields the upper
// of the two middle values: index 2 of 4.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Picks a measured value without interpolating: with 10 values, 0.95 gives index 9. The clamp
// keeps p = 1 from indexing past the end.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}

int main(int argc, char** argv)
{
    size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
    long poll_ms = argc > 2 ? std::atol(argv[2]) : 10;
    core::set_log_sink([](core::LogLevel level, std::string const& line) {
        if (level >= core::LogLevel::Error)
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    test_support::shared_secret_service_session();
    app::set_explicit_run_context_path("");

    // Declared before the server, the store and the API, so it is destroyed after them and their
    // directories outlast them.
    test_support::TempDir root;
    test_support::DovecotFixture dovecot;
    std::fprintf(stderr, "writing %zu messages...\n", count);
    for (size_t i = 0; i < count; ++i) {
        // Stays within 1 to 28, so each date exists in September and falls inside the range given
        // to start_processing; message 28 is back on day 1.
        unsigned day = unsigned(1 + i % 28);
        char header_date[64];
        std::snprintf(header_date, sizeof header_date, "%02u Sep 2025 10:00:00 +0800", day);
        mf::MailHeaders headers;
        headers.subject = mf::encoded_word_b("utf-8", "电子发票 " + std::to_string(i));
        headers.date = header_date;
        std::string raw = mf::build_message(headers,
            mf::multipart("mixed",
                { mf::text_part("您好，附件是您的电子发票。"),
                    mf::attachment("dzfp_" + std::to_string(i) + ".pdf", "application/pdf", invoice(i, day)) }));
        // 02:00 UTC is the same instant as the header's 10:00 +0800, so the two dates of a message
        // agree.
        dovecot.add_message(raw, date::sys_days { date::year { 2025 } / 9 / day } + std::chrono::hours(2));
    }
    dovecot.start();

    auto store = std::make_shared<app::UserSettingsStore>(root / "settings" / "user_settings.json",
        std::vector<fs::path> {}, platform::system_secret_store());
    app::InvoiceAppAPI::Options o;
    o.revision_resolver = [] { return std::string("0123456789abcdef0123456789abcdef01234567"); };
    o.settings_store = store;
    o.runtime_data_dir = root / "data";
    o.packaged_diagnostics_dir = root / "packaged";
    o.default_save_path = root / "desktop";
    o.packaged = false;
    o.build_identity = app::default_build_identity();
    // The builder below captures this by reference, so it must outlive the API object; declaring
    // it first ensures that.
    app::MailSessionSeams seams;
    seams.connection_options.ca_file = dovecot.ca_file().string();
    seams.connection_options.connect_address = "127.0.0.1";
    o.dependencies_builder = [&seams](app::StageActionInputs const& inputs) {
        return app::build_run_dependencies_with_seams(inputs, seams);
    };
    app::InvoiceAppAPI api(std::move(o));
    // Saved before the start because start_processing is given the account and the dates but no
    // IMAP host or port.
    api.save_user_settings(Json { { "imap_host", dovecot.host_name() }, { "imap_port", dovecot.port() },
        { "glm_api_base", "https://127.0.0.1:1" }, { "company", "岚澈" }, { "remember_settings", true } });

    fs::path save = root / "out";
    // Both baselines are taken after the mailbox and settings are ready, so generating the PDFs is
    // not counted.
    double cpu_before = bench::cpu_seconds();
    auto started = Clock::now();
    Json reply = api.start_processing("", save.string(), "2025-09-01", "2025-09-30", dovecot.user(), dovecot.password(),
        "sk-bench-000000000000");
    // A reply without a "success" member counts as a refusal. Exit code 1 means the run never
    // started, 2 that it ended short of the goal.
    if (!reply.value("success", false)) {
        std::fprintf(stderr, "start refused: %s\n", reply.dump().c_str());
        return 1;
    }
    std::vector<double> poll_ms_values;
    Json last;
    // Ends on "completed" or "failed"; any other state, a missing one included, leads to another
    // poll. Just the call is timed, not the sleep.
    while (true) {
        auto before = Clock::now();
        last = api.get_progress();
        poll_ms_values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        std::string state = last.value("run_state", "");
        if (state == "completed" || state == "failed")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    // The end is noticed at a poll, so wall time can include up to about one interval of waiting.
    // CPU time includes the polling but not the Dovecot child.
    double wall = std::chrono::duration<double>(Clock::now() - started).count();
    double cpu = bench::cpu_seconds() - cpu_before;

    // Counts what is on disk instead of trusting the run's own statistics. PDFs under the audit
    // retention and manual review (待人工复核) directories are left out, since they are not filed
    // invoices.
    size_t filed = 0;
    for (auto const& entry : fs::recursive_directory_iterator(save)) {
        if (entry.is_regular_file() && entry.path().extension() == ".pdf"
            && entry.path().string().find("/_audit_retention") == std::string::npos
            && entry.path().string().find("/待人工复核") == std::string::npos)
            ++filed;
    }
    // The empty object as default lets the lookups below fall back to 0 when there are no
    // statistics.
    Json stats = last.value("stats", Json::object());
    std::printf("run: %s (%s)\n", last.value("run_state", "").c_str(), last.value("status_text", "").c_str());
    std::printf("messages: %zu, emails seen: %lld, invoices filed: %zu (stats %lld), errors %lld\n", count,
        stats.value("emails", 0ll), filed, stats.value("invoices", 0ll), stats.value("errors", 0ll));
    std::printf("wall time: %.2f s (admission to run end), CPU %.2f s in this process\n", wall, cpu);
    std::printf("documents filed per second: %.1f\n", wall > 0 ? double(filed) / wall : 0.0);
    // This is the peak over the process's whole life, so building the messages counts towards it
    // too.
    std::printf("peak resident memory: %.1f MiB\n", double(bench::status_kib("VmHWM:")) / 1024.0);
    std::printf("get_progress: %zu answers, median %.3f ms, p95 %.3f ms, max %.3f ms\n", poll_ms_values.size(),
        median(poll_ms_values), percentile(poll_ms_values, 0.95),
        poll_ms_values.empty() ? 0.0 : *std::max_element(poll_ms_values.begin(), poll_ms_values.end()));
    return last.value("run_state", "") == "completed" && filed == count ? 0 : 2;
}
