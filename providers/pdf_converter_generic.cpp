// The converter's generic road: each link in the guarded browser, classified, and
// printed when it is an invoice page.
#include "providers/pdf_converter.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "net/browser_guard.h"
#include "net/browser_page.h"
#include "providers/web_page_rules.h"

#include <cmath>
#include <cstdlib>

namespace tallywick::providers {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Below this much remaining time a link is recorded as timed out without opening a page. It is
// also the lower bound for starting and commanding the browser.
constexpr auto SHORTEST_USEFUL_WAIT = 1000ms;
constexpr auto BODY_TEXT_WAIT = 5000ms;
constexpr size_t EXCERPT_CHARS = 800;
// A print must be larger than this to count as a document.
constexpr size_t MIN_PDF_BYTES = 1024;

constexpr std::string_view NO_RESPONSE_MESSAGE = "URL did not return a response before processing stopped.";
constexpr std::string_view EMPTY_PDF_MESSAGE = "Generated webpage PDF was empty or missing after page render.";
constexpr std::string_view FAILED_MESSAGE = "URL processing failed before a usable invoice PDF was available.";

double elapsed_ms(Clock::time_point started)
{
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return std::round(ms * 10.0) / 10.0;
}

std::string safe(std::string_view url) { return net::PublicUrlPolicy::sanitize(url); }

std::string evaluate_text(net::BrowserPage& page, std::string const& expression, std::chrono::milliseconds wait)
{
    try {
        auto value = page.evaluate(expression, wait);
        // A result that is not a string, such as null, also becomes empty text. Exceptions other
        // than core::Failure pass through to the handlers of the link being processed.
        return value.is_string() ? value.get<std::string>() : "";
    } catch (core::Failure const&) {
        return ""; // an unreadable title or body counts as empty
    }
}

// Sets only the outcome, so the address, title and excerpt gathered earlier stay in the record.
// Skipped pages go through here too, with their own status.
void fail(Json& record, std::string_view status, std::string_view reason, std::string_view message)
{
    record["status"] = status;
    record["reason_code"] = reason;
    record["message"] = message;
}

// The browser's own start-up location: TALLYWICK_BROWSER_ROOT names the bundled
// browsers (the entry sets it); the search itself never downloads anything.
net::ChromiumLocations browser_locations(net::ChromiumLocations given)
{
    // A directory given in the options wins over the environment, and a variable that is set but
    // empty is ignored.
    if (given.runtime_dir.empty()) {
        if (char const* root = std::getenv("TALLYWICK_BROWSER_ROOT"); root && *root)
            given.runtime_dir = root;
    }
    return given;
}

}

// One browser, guard and context serve all the links, while each link gets its own page and
// record. Standard exceptions raised while a link is processed end in that record, so the loop
// goes on to the next link.
std::vector<Json> PdfConverter::generic_road(std::vector<std::string> const& urls, fs::path const& mail_dir,
    bool return_metadata)
{
    auto timeout = generic_timeout();
    net::ChromiumBrowserOptions browser_options;
    browser_options.work_dir = m_options.staging_dir;
    // With 400 ms left this still allows 1000 ms, and without a deadline it stops at 30000. The
    // browser is thus started even when time is nearly gone, and the links are then recorded as
    // timed out one by one.
    browser_options.start_timeout = std::clamp(remaining(), SHORTEST_USEFUL_WAIT, std::chrono::milliseconds(30000));
    browser_options.command_timeout = std::clamp(remaining(), SHORTEST_USEFUL_WAIT, std::chrono::milliseconds(30000));
    auto browser = net::launch_chromium(browser_locations(m_options.browsers), browser_options, "web invoice conversion");
    net::BrowserGuardOptions guard_options;
    // The smaller of the configured time-out and the remaining time, kept within 1 to 30 seconds:
    // 30000 configured with 12000 left gives 12000. The upper bound also makes the cast to int
    // lossless.
    guard_options.timeout_ms = static_cast<int>(std::clamp<std::int64_t>(
        std::min<std::int64_t>(m_options.timeout_ms > 0 ? m_options.timeout_ms : 30000, remaining().count()), 1000, 30000));
    // Declared after the browser it works on, so it is destroyed first when the function returns
    // or throws.
    net::BrowserGuard guard(*browser, *m_policy, *m_transport, guard_options);
    guard.open_context(m_options.staging_dir / "downloads");

    std::vector<Json> results;
    size_t n = 0;
    for (auto const& url : urls) {
        // Counted before any outcome is known, so file numbers follow link positions: if the first
        // link fails, the second is still web_invoice_2.pdf.
        ++n;
        core::log_info("Visiting URL: " + safe(url));
        auto started = Clock::now();
        fs::path planned = mail_dir / ("web_invoice_" + std::to_string(n) + ".pdf");
        // The path is filled in before the file exists and stays there on failure, so a reader
        // must check for the status "downloaded" before opening it.
        Json record {
            { "source_url", url },
            { "resolved_url", url },
            { "pdf_path", planned.string() },
            { "provider_family", "" },
            { "download_mode", "" },
            { "wrapper_detected", false },
            { "body_excerpt", "" },
            { "page_title", "" },
            { "timing_ms", Json::object() },
            { "status", "started" },
            { "reason_code", "" },
            { "message", "" },
        };
        std::shared_ptr<net::BrowserPage> page;
        if (remaining() < SHORTEST_USEFUL_WAIT) {
            // Nothing could finish before the worker's deadline: say so for this link
            // instead of starting what would be killed half-way.
            fail(record, "failed", "URL_PAGE_TIMEOUT",
                "URL timed out after " + std::to_string(timeout.count()) + "ms before a usable invoice page was available.");
        } else {
            page = guard.new_page(); // a page that cannot be opened ends the call
            try {
                // A 10000 ms time-out with 3000 ms left navigates for at most 3000 ms.
                auto navigation = std::min(timeout, remaining());
                auto response = guard.public_page_navigation(*page, url, navigation);
                if (!response) {
                    core::log_warning("No response from URL: " + safe(url));
                    fail(record, "failed", "URL_NO_RESPONSE", NO_RESPONSE_MESSAGE);
                } else {
                    // The lower bound of 1 ms keeps the wait positive when the remaining time has
                    // dropped to zero since navigation began.
                    std::string body = evaluate_text(*page, "document.body ? document.body.innerText : ''",
                        std::clamp(remaining(), 1ms, BODY_TEXT_WAIT));
                    // Read after navigation because redirects may have changed the address;
                    // classification and logging use this one, not the link from the mail.
                    std::string effective = guard.effective_page_url(*page);
                    std::string title = evaluate_text(*page, "document.title", std::clamp(remaining(), 1ms, BODY_TEXT_WAIT));
                    record["resolved_url"] = effective;
                    // Bytes are made valid UTF-8 before the cut. The excerpt is for the record
                    // alone, as the classifier gets the full body.
                    record["body_excerpt"] = core::utf8_truncate(core::sanitize_utf8(body), EXCERPT_CHARS);
                    record["page_title"] = core::sanitize_utf8(title);
                    // Runs once the page has been read and before anything is concluded from it;
                    // an exception here skips both classification and printing.
                    guard.ensure_page_secure(*page);
                    // A verdict means the page is not printed. An authentication wall counts as
                    // failed and is logged as an error, while other verdicts count as skipped and
                    // are logged as information.
                    if (auto verdict = classify_generic_page(effective, title, body, response->status)) {
                        bool wall = verdict->reason_code == "URL_AUTH_WALL_DETECTED";
                        std::string line = verdict->reason_code + " at " + safe(effective);
                        if (wall)
                            core::log_error(line);
                        else
                            core::log_info(line);
                        process_log("INFO", verdict->reason_code, effective);
                        fail(record, wall ? "failed" : "skipped", verdict->reason_code, verdict->message);
                    } else {
                        core::log_info("Generating PDF from webpage...");
                        guard.ensure_page_secure(*page);
                        std::string pdf = page->print_pdf(std::clamp(remaining(), 1ms, std::chrono::milliseconds(60000)));
                        // Checked again because the page can still act while it prints; the bytes
                        // are written only after this returns.
                        guard.ensure_page_secure(*page);
                        // Both ends matter: 1024 bytes is refused and 1025 accepted, while exactly
                        // 64 MiB is still kept.
                        if (pdf.size() > MIN_PDF_BYTES && pdf.size() <= PRINTED_PAGE_MAX_BYTES) {
                            core::write_file_atomic(planned, pdf);
                            // Set only after the write has returned, so a failed write cannot
                            // leave a record that claims a download.
                            record["status"] = "downloaded";
                            record["download_mode"] = "page_pdf";
                        } else {
                            core::log_warning("Generated PDF is empty or missing: " + planned.filename().string());
                            fail(record, "failed", "URL_DOWNLOAD_FAILED", EMPTY_PDF_MESSAGE);
                        }
                    }
                }
            } catch (net::PublicUrlPolicyError const& rejected) {
                // The error_code overload keeps a failed removal from throwing inside the handler,
                // which would end the whole call.
                std::error_code ignored;
                fs::remove(planned, ignored);
                core::log_warning(rejected.text());
                // Both address fields are overwritten, so the record of a rejected link holds the
                // error's own form of the URL instead of the original.
                record["source_url"] = rejected.safe_url();
                record["resolved_url"] = rejected.safe_url();
                fail(record, "failed", "URL_POLICY_REJECTED", rejected.reason());
            } catch (net::BrowserTimeout const&) {
                core::log_warning("Timeout (" + std::to_string(timeout.count()) + "ms) while loading " + safe(url));
                process_log("ERROR", "URL_PAGE_TIMEOUT", url);
                fail(record, "failed", "URL_PAGE_TIMEOUT",
                    "URL timed out after " + std::to_string(timeout.count()) + "ms before a usable invoice page was available.");
            } catch (std::exception const& failure) {
                // This general handler must stay last, since C++ takes the first one that matches.
                // Only the exception's type name is logged, not its text.
                auto info = core::describe_exception(std::current_exception());
                core::log_warning("Error processing URL " + safe(url) + " (" + info.type_name + ")");
                fail(record, "failed", "URL_DOWNLOAD_FAILED", FAILED_MESSAGE);
            }
        }
        record["timing_ms"] = Json { { "total_ms", elapsed_ms(started) } };
        // Without metadata, links that were not downloaded are left out of the result and are not
        // reported to the callback either.
        if (record["status"] == "downloaded" || return_metadata) {
            // The result holds either the whole record or just its path string; the callback gets
            // the whole record in both modes.
            results.push_back(return_metadata ? record : record["pdf_path"]);
            finished(record);
        }
        // The pointer is null when the deadline test skipped the link. Closing inside the loop
        // keeps pages from piling up over a long list.
        if (page)
            page->close();
    }
    guard.close_context();
    return results;
}

}
