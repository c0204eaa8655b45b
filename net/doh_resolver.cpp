/*
 * Turns a host name into public IP addresses by asking JSON DNS-over-HTTPS services in turn, and
 * keeps results in a bounded in-memory cache. On a cache miss, resolve() fills a URL template per
 * service and record type, hands it to the opener, and gathers address records until one service
 * has given some. Those are parsed, checked by the classifier and stored as canonical text. The
 * cache is the resolver's only state that changes after construction; its mutex is taken once for
 * the lookup and again for the store.
 */
#include "net/doh_resolver.h"
#include "core/ascii.h"

#include "core/json.h"
#include "net/curl_global.h"
#include "net/ip_address.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace tallywick::net {

namespace {

constexpr size_t max_doh_body_bytes = 1 << 20;

struct BodyBuffer {
    std::string data;
    bool too_large { false };
};

// libcurl takes a return value other than the byte count offered as a write error and aborts, so
// returning 0 stops the download at the first chunk that would pass the limit. A body of exactly
// 1,048,576 bytes still fits.
size_t append_body(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<BodyBuffer*>(user);
    size_t bytes = size * count;
    if (body->data.size() + bytes > max_doh_body_bytes) {
        body->too_large = true;
        return 0;
    }
    body->data.append(data, bytes);
    return bytes;
}

std::string fetch_https(HttpsOpenerOptions const& options, DohQuery const& query)
{
    ensure_curl_global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw DohQueryError("HTTPS client could not be created");
    curl_slist* raw_headers = nullptr;
    for (auto const& [name, value] : query.headers)
        raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    // libcurl keeps only a pointer to this list, so it has to live until curl_easy_perform()
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

    BodyBuffer body;
    // Rounding up keeps a tiny positive timeout from becoming 0, which CURLOPT_TIMEOUT_MS reads as
    // no limit; 1.5 seconds gives 1500.
    auto timeout_ms = static_cast<long>(std::ceil(query.timeout_seconds * 1000.0));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, query.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(h);
    // Tested before the curl code, because the aborted write also ends in a curl error that would
    // hide the real reason.
    if (body.too_large)
        throw DohQueryError("DNS-over-HTTPS answer is too large");
    if (code != CURLE_OK)
        throw DohQueryError(std::string("DNS-over-HTTPS query failed: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // With redirects off, a 3xx answer arrives here and is refused like a 4xx or 5xx.
    if (status < 200 || status >= 300)
        throw DohQueryError("DNS-over-HTTPS query answered HTTP " + std::to_string(status));
    return std::move(body.data);
}

// The search resumes after the inserted text, so a replacement is not itself scanned for the
// placeholder. The text searched for must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

}

DohOpener make_https_opener(HttpsOpenerOptions options)
{
    return [options = std::move(options)](DohQuery const& query) { return fetch_https(options, query); };
}

std::string percent_encode_unreserved(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep values above 127 from becoming negative indexes into hex. A colon, 0x3A,
    // splits into 3 and 10 and gives %3A.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::vector<std::string> CachedDohResolver::default_endpoints()
{
    return {
        "https://cloudflare-dns.com/dns-query?name={name}&type={type}",
        "https://dns.google/resolve?name={name}&type={type}",
        "https://dns.quad9.net:5053/dns-query?name={name}&type={type}",
    };
}

// Numbers out of range are corrected, not refused: a timeout of 5 becomes 2.0, a NaN timeout 1.5,
// a cache time of 10 becomes 30. The entry limit is at least 1, so store() always has an entry to
// evict when the map is full.
CachedDohResolver::CachedDohResolver(CachedDohResolverOptions options)
    : m_timeout_seconds(std::clamp(std::isfinite(options.timeout_seconds) ? options.timeout_seconds : 1.5, 0.2, 2.0))
    , m_cache_seconds(std::isfinite(options.cache_seconds) ? std::max(options.cache_seconds, 30.0) : 300.0)
    , m_opener(options.opener ? std::move(options.opener) : make_https_opener())
    , m_endpoints(options.endpoints.empty() ? default_endpoints() : std::move(options.endpoints))
    , m_classifier(options.address_classifier ? std::move(options.address_classifier) : default_address_classifier())
    , m_max_cache_entries(std::max<size_t>(options.max_cache_entries, 1))
    , m_clock(std::move(options.clock))
{
}

std::chrono::steady_clock::time_point CachedDohResolver::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void CachedDohResolver::store(std::string const& key, CacheEntry entry)
{
    std::lock_guard guard(m_lock);
    // Replacing a key already present does not grow the map, so it evicts nothing. For a new key
    // in a full map, expired entries go first, and if that frees no room, the entry closest to
    // expiry. The clock runs under the lock here, so it must not call back into the resolver.
    if (!m_cache.contains(key) && m_cache.size() >= m_max_cache_entries) {
        auto current = now();
        std::erase_if(m_cache, [&](auto const& item) { return item.second.expiry <= current; });
        if (m_cache.size() >= m_max_cache_entries) {
            auto oldest = std::min_element(m_cache.begin(), m_cache.end(),
                [](auto const& a, auto const& b) { return a.second.expiry < b.second.expiry; });
            m_cache.erase(oldest);
        }
    }
    m_cache[key] = std::move(entry);
}

std::vector<std::string> CachedDohResolver::resolve(std::string const& host, int)
{
    std::string key = core::ascii_lower(host);
    // Taken before the queries, so the cache time counts from the start of the lookup and includes
    // the wait for slow services.
    auto started = now();
    {
        std::lock_guard guard(m_lock);
        auto it = m_cache.find(key);
        if (it != m_cache.end() && it->second.expiry > started)
            return it->second.addresses;
    }

    std::string encoded = percent_encode_unreserved(key);
    std::string last_failure;
    for (auto const& endpoint : m_endpoints) {
        bool worked = false;
        std::vector<std::string> collected;
        // A zero Status from either query is enough for worked, and addresses from both gather in
        // collected. A failing A query still lets AAAA run.
        for (char const* type : { "A", "AAAA" }) {
            DohQuery query;
            query.url = replace_all(replace_all(endpoint, "{name}", encoded), "{type}", type);
            query.headers = { { "Accept", "application/dns-json" } };
            query.timeout_seconds = m_timeout_seconds;
            try {
                core::Json reply = core::parse_json(m_opener(query));
                if (!reply.is_object())
                    throw DohQueryError("DNS-over-HTTPS answer is not a JSON object");
                auto status = reply.find("Status");
                if (status != reply.end() && status->is_number_integer() && status->get<long long>() == 0)
                    worked = true;
                auto answers = reply.find("Answer");
                if (answers == reply.end() || !answers->is_array())
                    continue;
                for (auto const& answer : *answers) {
                    if (!answer.is_object())
                        continue;
                    auto record_type = answer.find("type");
                    if (record_type == answer.end() || !record_type->is_number_integer())
                        continue;
                    auto value = record_type->get<long long>();
                    // 1 is A and 28 is AAAA; other records, such as a CNAME leading to the
                    // address, are passed over.
                    if (value != 1 && value != 28)
                        continue;
                    auto data = answer.find("data");
                    // A value that is not text cannot be an address and fails below.
                    if (data == answer.end())
                        collected.emplace_back();
                    else
                        collected.push_back(data->is_string() ? data->get<std::string>() : data->dump());
                }
            } catch (std::exception const& error) {
                // One service failing (the opener may fail in any way; the answer may be
                // no JSON) moves on to the next; the last reason is kept.
                last_failure = error.what();
            }
        }
        if (!worked || collected.empty())
            continue;

        std::vector<std::string> addresses;
        // The throws in this loop lie outside the try block, so one bad address ends the whole
        // lookup instead of moving on to the next service, and nothing is cached. With two good
        // addresses and one the classifier rejects, the caller gets the error, not the two.
        for (auto const& value : collected) {
            auto address = IpAddress::parse_cutting_zone(value);
            if (!address)
                throw DohResolutionError("public DNS attestor returned an invalid address");
            if (!m_classifier->is_public_unicast(*address))
                throw DohResolutionError("public DNS attestor returned a non-public address");
            auto text = address->to_string();
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.push_back(std::move(text));
        }
        auto seconds = std::chrono::duration<double>(m_cache_seconds);
        store(key, { started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds), addresses });
        return addresses;
    }
    // The cause is empty when no query threw, for example when each service answered but named no
    // address. Failures are not cached, so the next call asks again.
    throw DohResolutionError("all public DNS attestors unavailable", last_failure);
}

}
