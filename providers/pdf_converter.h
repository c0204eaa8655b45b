#pragma once

#include "core/json.h"
#include "net/chromium_process.h"
#include "net/pinned_http_transport.h"
#include "net/public_url_policy.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Turns one invoice link (or one provider group's links) into a local document. It
// runs inside a recovery worker, one converter per job: a provider group goes to its
// platform's recovery, any other link is opened in the guarded headless browser,
// classified, and printed to PDF when it is an invoice page.
namespace tallywick::providers {

inline constexpr char const* PROVIDER_ROAD_UNAVAILABLE = "PROVIDER_ROAD_UNAVAILABLE";
// Largest printed page kept; a bigger one counts as a failed render.
inline constexpr size_t PRINTED_PAGE_MAX_BYTES = 64u * 1024u * 1024u;

struct PdfConverterOptions {
    std::filesystem::path staging_dir { "staging" }; // made absolute
    std::int64_t timeout_ms { 30000 };
    // Every wait ends this long before the deadline, so the worker writes what it has.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The URL policy and transport; tests give loopback resolvers and classifiers
    // here, the product the defaults (the tax bureau's port 8443 is added to both).
    net::PublicUrlPolicyOptions policy;
    net::PinnedHttpTransportOptions transport;
    net::ChromiumLocations browsers;
    // Hears each finished record, so a worker cut short can still report them.
    std::function<void(core::Json const&)> on_record;
};

class PdfConverter {
public:
    explicit PdfConverter(PdfConverterOptions options);
    ~PdfConverter();

    // In metadata mode the result records in link order; otherwise the PDF paths of
    // the links that were downloaded. Throws only when the browser cannot be started
    // or a page cannot be opened.
    std::vector<core::Json> process_invoice_links(std::string const& text_content, std::string const& subject,
        std::string const& email_id, bool return_metadata, core::Json const& candidate_info = core::Json::object());

    // The generic navigation time-out: timeout_ms (30000 when 0) clamped to 8..12 s.
    std::chrono::milliseconds generic_timeout() const;

private:
    struct Road;
    std::vector<core::Json> generic_road(std::vector<std::string> const& urls, std::filesystem::path const& mail_dir,
        bool return_metadata);
    core::Json provider_road_unavailable(std::string const& family, std::vector<std::string> const& urls,
        core::Json const& info);
    // What is left before the safety margin ends; never negative.
    std::chrono::milliseconds remaining() const;
    void process_log(std::string_view level, std::string_view reason_code, std::string_view url);
    void finished(core::Json const& record);

    PdfConverterOptions m_options;
    std::unique_ptr<net::PublicUrlPolicy> m_policy;
    std::unique_ptr<net::PinnedHttpTransport> m_transport;
};

}
