/*
 * Starts a usable browser and drives page navigations so that their results are handed out only
 * after the guard has checked them. A navigation first wipes what was remembered about the page,
 * then has the URL policy validate the address, navigates, and follows the script redirects
 * recorded under m_lock. Only then is the last document checked and any recorded compromise
 * raised. The provider variant adds a wait for a quiet network and a second check, because the
 * page can make more requests in that time.
 */
#include "net/browser_guard.h"

#include "core/logging.h"

namespace tallywick::net {

namespace {

using Clock = std::chrono::steady_clock;

}

std::unique_ptr<ChromiumBrowser> launch_chromium(ChromiumLocations const& locations, ChromiumBrowserOptions options,
    std::string const& context_label)
{
    // Stays as the cause when the candidate list is empty; otherwise each failed launch overwrites
    // it, so the exception carries the last reason and the log holds all of them.
    std::string last_failure = "no browser executable was found";
    for (auto const& executable : chromium_candidates(locations)) {
        options.executable = executable;
        try {
            return std::make_unique<ChromiumBrowser>(options);
        } catch (core::Failure const& failure) {
            last_failure = failure.text();
        } catch (std::system_error const& error) {
            last_failure = error.what();
        }
        core::log_warning("browser could not be started: " + executable.string() + ": " + last_failure);
    }
    throw BrowserUnavailableError(context_label
            + ": no production-supported Chromium, Chrome, or Edge browser could be started. "
              "See release_prep/chromium_build_contract.md.",
        last_failure);
}

// The JSON literal doubles as a JavaScript string. Invalid UTF-8 becomes the replacement character
// instead of making dump throw.
std::string redirect_page(std::string_view target)
{
    std::string literal = core::Json(std::string(target)).dump(-1, ' ', true, core::Json::error_handler_t::replace);
    std::string escaped;
    for (size_t i = 0; i < literal.size(); ++i) {
        // The HTML parser would end the script element at a "</script" inside the string. A target
        // containing a</b is written a<\/b, which JavaScript reads back as a</b.
        if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/') {
            escaped += "<\\/";
            ++i;
        } else {
            escaped += literal[i];
        }
    }
    return "<!doctype html><meta charset=\"utf-8\"><script>location.replace(" + escaped + ")</script>";
}

void discard_browser_artifacts(std::vector<std::filesystem::path>& artifacts, size_t start,
    std::filesystem::path const& staging_dir)
{
    if (start >= artifacts.size())
        return;
    std::error_code error;
    auto root = std::filesystem::weakly_canonical(staging_dir, error);
    for (size_t i = start; i < artifacts.size(); ++i) {
        std::error_code ignored;
        auto path = std::filesystem::weakly_canonical(artifacts[i], ignored);
        // When the staging folder itself cannot be resolved, error stays set and nothing is
        // deleted, yet the entries still leave the list below.
        if (ignored || error || !std::filesystem::exists(path, ignored))
            continue;
        auto relative = path.lexically_relative(root);
        // With root /s, the path /s/a.pdf gives "a.pdf" and is inside, /t/a.pdf gives "../t/a.pdf"
        // and is not, and /s itself gives "." and is kept.
        bool inside = !relative.empty() && *relative.begin() != ".." && relative != ".";
        if (inside)
            std::filesystem::remove(path, ignored);
    }
    artifacts.erase(artifacts.begin() + static_cast<std::ptrdiff_t>(start), artifacts.end());
}

// Runs before each navigation, so a failure or redirect left by an earlier one cannot be charged
// to the new one. The context compromise is not cleared here and keeps blocking every page.
void BrowserGuard::prepare_page(BrowserPage const& page)
{
    std::lock_guard guard(m_lock);
    m_pages.insert(page.id());
    m_page_compromises.erase(page.id());
    m_page_redirect_targets.erase(page.id());
    m_page_effective_urls.erase(page.id());
}

void BrowserGuard::ensure_page_secure(BrowserPage const& page)
{
    // Everything the browser reported before this point is taken into account.
    m_browser.settle();
    // Taken only after settle has returned: settle waits for running request handlers, and one
    // that needed this lock could never finish.
    std::lock_guard guard(m_lock);
    if (m_context_compromise)
        throw *m_context_compromise;
    if (auto found = m_page_compromises.find(page.id()); found != m_page_compromises.end())
        throw found->second;
}

void BrowserGuard::wait_for_browser_redirects(BrowserPage& page, std::chrono::milliseconds timeout)
{
    // One deadline covers the whole redirect chain, but it starts after navigate has returned, so
    // a navigation given 20 s may spend up to 20 s there and 20 s more here.
    auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    for (;;) {
        std::string target;
        {
            std::lock_guard guard(m_lock);
            auto found = m_page_redirect_targets.find(page.id());
            if (found == m_page_redirect_targets.end())
                return;
            // Copied so that the lock is free during the wait, when the entry may be replaced by
            // the next hop.
            target = found->second;
        }
        auto now = Clock::now();
        if (now >= deadline)
            throw BrowserTimeout("guarded browser redirect timed out");
        auto remaining = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(1));
        try {
            page.wait_for_url(target, remaining);
        } catch (BrowserTimeout const&) {
            throw BrowserTimeout("guarded browser redirect timed out");
        }
        // The guard of the navigation that reached the target has recorded the next
        // redirect target, or cleared it, before the browser could show the page.
    }
}

std::optional<BrowserResponse> BrowserGuard::public_page_navigation(BrowserPage& page, std::string const& url,
    std::chrono::milliseconds timeout)
{
    prepare_page(page);
    auto target = m_policy.validate(url);
    // Marks where this navigation's documents begin. With 3 documents already seen and one script
    // redirect, the new ones have indexes 3 and 4, and index 4 becomes the response.
    size_t first_document = page.document_count();
    std::optional<BrowserResponse> response;
    try {
        response = page.navigate(target.url, timeout);
        wait_for_browser_redirects(page, timeout);
    } catch (BrowserNavigationError const&) {
        // A navigation the guard refused fails with the guard's reason.
        ensure_page_secure(page);
        throw;
    }
    auto documents = page.document_responses(first_document);
    if (!documents.empty())
        response = documents.back();
    if (response)
        validate_browser_response(*response);
    ensure_page_secure(page);
    return response;
}

std::optional<BrowserResponse> BrowserGuard::provider_page_navigation(BrowserPage& page, std::string const& url)
{
    auto response = public_page_navigation(page, url, std::chrono::milliseconds(m_options.timeout_ms));
    // A page that never falls quiet is still checked and used.
    page.wait_for_network_idle(m_options.network_idle, m_options.provider_settle_timeout);
    ensure_page_secure(page);
    return response;
}

}
