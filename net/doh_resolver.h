#pragma once

#include "core/failure.h"
#include "net/address_classifier.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tallywick::net {

// A failure of public DNS attestation; the text is one of the fixed reasons and the
// cause (the last failing query) is kept apart.
class DohResolutionError : public core::Failure {
public:
    explicit DohResolutionError(std::string text, std::string cause = {})
        : core::Failure("DohResolutionError", "", "", std::move(text))
        , m_cause(std::move(cause))
    {
    }
    std::string const& cause() const { return m_cause; }

private:
    std::string m_cause;
};

// One DNS-over-HTTPS query failed: no client, a transfer error, a non-2xx status, an
// answer too large or not a JSON object.
class DohQueryError : public core::Failure {
public:
    explicit DohQueryError(std::string text)
        : core::Failure("DohQueryError", "", "", std::move(text))
    {
    }
};

struct DohQuery {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout_seconds { 1.5 };
};

// Fetches one DNS-over-HTTPS query and returns the body; throws on any failure.
using DohOpener = std::function<std::string(DohQuery const&)>;

struct HttpsOpenerOptions {
    // Trusted certificate authorities; empty takes the platform's default list.
    std::string ca_file;
};

// The platform's ordinary HTTPS fetch: certificates checked, the system proxy
// settings applied, redirects not followed, the body bounded.
DohOpener make_https_opener(HttpsOpenerOptions options = {});

struct CachedDohResolverOptions {
    double timeout_seconds { 1.5 }; // clamped to 0.2 .. 2.0, per query
    double cache_seconds { 300 };   // at least 30
    DohOpener opener;               // empty: make_https_opener()
    // URL templates with {name} and {type}; empty: the three public services.
    std::vector<std::string> endpoints;
    // Test seam: which addresses count as public. Production code never sets it.
    std::shared_ptr<AddressClassifier const> address_classifier;
    size_t max_cache_entries { 1024 };
    // Test seam for cache expiry.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// A resolver that asks public JSON DNS-over-HTTPS services (A then AAAA per service,
// services in order) and returns the canonical public addresses of a host. Answers
// are cached for the cache time regardless of their TTLs. Safe for concurrent use:
// the cache lock is never held during a query.
class CachedDohResolver {
public:
    explicit CachedDohResolver(CachedDohResolverOptions options = {});

    std::vector<std::string> resolve(std::string const& host, int port);
    std::vector<std::string> operator()(std::string const& host, int port) { return resolve(host, port); }

    double timeout_seconds() const { return m_timeout_seconds; }
    double cache_seconds() const { return m_cache_seconds; }
    std::vector<std::string> const& endpoints() const { return m_endpoints; }

    static std::vector<std::string> default_endpoints();

private:
    struct CacheEntry {
        std::chrono::steady_clock::time_point expiry;
        std::vector<std::string> addresses;
    };

    std::chrono::steady_clock::time_point now() const;
    void store(std::string const& key, CacheEntry entry);

    double m_timeout_seconds;
    double m_cache_seconds;
    DohOpener m_opener;
    std::vector<std::string> m_endpoints;
    std::shared_ptr<AddressClassifier const> m_classifier;
    size_t m_max_cache_entries;
    std::function<std::chrono::steady_clock::time_point()> m_clock;
    std::mutex m_lock;
    std::map<std::string, CacheEntry> m_cache;
};

// {name} percent-encoding: only RFC 3986 unreserved characters stay as they are.
std::string percent_encode_unreserved(std::string_view text);

}
