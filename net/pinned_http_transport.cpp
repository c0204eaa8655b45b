/*
 * Sends HTTP requests through libcurl so that a connection goes to an address listed in the
 * validated target, or to its proxy, and not to one libcurl looked up. request() merges session
 * and options, then tries the candidate addresses in turn: build_plan checks the address, a pooled
 * handle is reset and configured, the socket callback admits the one permitted endpoint, and the
 * header and body callbacks fill an Exchange. The peer is compared again before the response is
 * built and cookies are stored. Handles are pooled by route; the pool's lock covers the map, not
 * the transfer.
 */
#include "net/pinned_http_transport.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "net/curl_global.h"
#include "net/ip_address.h"
#include "net/request_encoding.h"
#include "net/url_components.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace tallywick::net {

namespace {

constexpr char default_ca_file[] = "/etc/ssl/certs/ca-certificates.crt";

// A colon marks an IPv6 literal, so "::1" becomes "[::1]" while names and IPv4 text pass
// unchanged. The input must not carry brackets yet, or it would get a second pair.
std::string bracketed(std::string const& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Decides whether a request may be sent again, to another address or without the proxy. The
// comparison is case-sensitive; request() upper-cases the method first.
bool is_idempotent_read(std::string const& method)
{
    return method == "GET" || method == "HEAD";
}

// Cleaning up an easy handle also closes the connections it holds, so dropping a Handle is how a
// connection is discarded.
struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

void append(Slist& list, std::string const& line)
{
    // On failure curl_slist_append returns null and leaves the old list alone, so ownership is
    // given up only after the check and the list is still freed when this throws.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        throw std::bad_alloc();
    (void)list.release();
    // Appending to a non-empty list returns the same head pointer. Without the release before it,
    // reset would free the list it is about to hold.
    list.reset(grown);
}

// The only socket addresses libcurl may connect to in one attempt.
struct SocketGate {
    // Holds one entry per attempt: the proxy's endpoint when there is a proxy, otherwise the
    // selected address with the target's port.
    std::vector<std::pair<IpAddress, int>> allowed;
    bool refused { false };
};

// Converts a socket address to the form the gate compares, with the port in host order. Families
// other than IPv4 and IPv6 give nothing, which the gate treats as not allowed.
std::optional<std::pair<IpAddress, int>> socket_address(sockaddr const* address)
{
    if (address->sa_family == AF_INET) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(address);
        return std::pair { IpAddress::from_v4(ntohl(v4->sin_addr.s_addr)), static_cast<int>(ntohs(v4->sin_port)) };
    }
    if (address->sa_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(address);
        std::array<std::uint8_t, 16> bytes {};
        std::memcpy(bytes.data(), &v6->sin6_addr, 16);
        return std::pair { IpAddress::from_v6(bytes), static_cast<int>(ntohs(v6->sin6_port)) };
    }
    return std::nullopt;
}

// libcurl calls this when it needs a new socket, and CURL_SOCKET_BAD makes that connection fail. A
// reused connection does not come through here, which is one reason request() also compares the
// peer after the transfer.
curl_socket_t open_gated_socket(void* user, curlsocktype purpose, curl_sockaddr* address)
{
    auto* gate = static_cast<SocketGate*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) {
        gate->refused = true;
        return CURL_SOCKET_BAD;
    }
    auto endpoint = socket_address(&address->addr);
    bool allowed = endpoint && std::find(gate->allowed.begin(), gate->allowed.end(), *endpoint) != gate->allowed.end();
    if (!allowed) {
        gate->refused = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from leaking into programs this process starts with exec.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What the callbacks of one exchange collect.
struct Exchange {
    bool read_body { true };
    bool expects_body { true }; // false for HEAD
    std::int64_t limit { 0 };
    int status { 0 };
    std::vector<std::pair<std::string, std::string>> header_lines;
    bool headers_complete { false };
    bool stopped_after_headers { false };
    bool too_large { false };
    std::string body;
};

// libcurl passes one complete header line per call. Returning the byte count continues the
// transfer; any other count aborts it with a write error, so request() reads the flags in Exchange
// to tell a deliberate stop from a failed connection.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) block before it is forgotten.
        exchange->header_lines.clear();
        exchange->headers_complete = false;
        auto space = line.find(' ');
        int status = 0;
        // The status code starts after the first space: in "HTTP/1.1 200 OK" the digits are read
        // from offset 9 and parsing stops at the next space. A line without a number leaves status
        // 0.
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        exchange->status = status;
        return bytes;
    }
    if (line.empty()) {
        // The blank line after an interim response does not end the headers; the final status line
        // is still to come.
        if (exchange->status >= 100 && exchange->status < 200)
            return bytes;
        exchange->headers_complete = true;
        if (!exchange->read_body) {
            // Headers only: the exchange ends here and its connection is discarded.
            exchange->stopped_after_headers = true;
            return 0;
        }
        // A declared length above the limit is refused before any body is read. A value that is
        // not wholly a number is passed over here and left to the count in on_body. For HEAD the
        // length describes a body that is not sent, so it is not checked.
        for (auto const& [name, value] : exchange->header_lines) {
            if (!exchange->expects_body)
                break;
            if (!HttpHeaders::names_equal(name, "Content-Length"))
                continue;
            long long declared = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
            if (error == std::errc() && end == value.data() + value.size() && declared > exchange->limit) {
                exchange->too_large = true;
                return 0;
            }
        }
        return bytes;
    }
    // A line that starts with a blank continues the previous field's value, and the two are joined
    // with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !exchange->header_lines.empty()) {
        exchange->header_lines.back().second += " " + core::python_strip(line);
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    std::string name(line.substr(0, colon));
    std::string value = core::python_strip(line.substr(colon + 1));
    exchange->header_lines.emplace_back(std::move(name), std::move(value));
    return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    size_t bytes = size * count;
    // Normally on_header has already stopped a headers-only exchange; this covers body data that
    // arrives regardless.
    if (!exchange->read_body) {
        exchange->stopped_after_headers = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Counted after decoding, so a small compressed body cannot expand past the limit.
    if (static_cast<std::int64_t>(exchange->body.size() + bytes) > exchange->limit) {
        exchange->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// Names everything that ties a connection to its route, so a handle is reused just for the same
// scheme, host, port, address, proxy and source. The separators keep neighbouring parts apart:
// host "h1" with port 80 and host "h" with port 180 would otherwise both read "h180".
std::string key_of(PinnedRequestPlan const& plan, ValidatedPublicUrl const& target, std::string const& scheme,
    std::string const& source)
{
    return scheme + "\n" + target.host + "\n" + std::to_string(target.port) + "\n" + plan.selected_ip + "\n"
        + plan.proxy_url.value_or("") + "\n" + source;
}

}

// Idle handles grouped by route key. A handle keeps its connections open between transfers, so
// reusing the handle is what reuses the connection. A handle that has been taken belongs to one
// request and is not in the map.
struct PinnedHttpTransport::Pools {
    struct Pool {
        std::vector<Handle> idle;
        std::uint64_t last_used { 0 };
    };

    // Guards pools and clock. The two limits are set in the transport's constructor.
    std::mutex lock;
    std::map<std::string, Pool> pools;
    // A counter, not a time: each take from the pool and each return stamps its key with the next
    // number, so the smallest stamp marks the least recently used key.
    std::uint64_t clock { 0 };
    size_t max_idle { 4 };
    size_t max_keys { 64 };

    Handle take(std::string const& key)
    {
        {
            std::lock_guard guard(lock);
            auto it = pools.find(key);
            if (it != pools.end() && !it->second.idle.empty()) {
                // The most recently returned handle goes out first, as its connection is the least
                // likely to have been closed by the server. The key stays in the map even when its
                // list becomes empty, and still counts towards max_keys.
                Handle handle = std::move(it->second.idle.back());
                it->second.idle.pop_back();
                it->second.last_used = ++clock;
                return handle;
            }
        }
        // Handles are created outside the lock, so a slow start does not hold up other requests.
        Handle handle(curl_easy_init());
        if (!handle)
            throw std::bad_alloc();
        return handle;
    }

    // Takes ownership of the handle and either keeps it or drops it. request() calls this after a
    // complete exchange; on other paths the handle is destroyed instead.
    void give_back(std::string const& key, Handle handle)
    {
        std::vector<Handle> dropped; // cleaned up outside the lock
        {
            std::lock_guard guard(lock);
            auto& pool = pools[key];
            // The stamp comes before the eviction below, and max_keys is at least 1, so the key
            // just returned is the newest and is not the one evicted.
            pool.last_used = ++clock;
            if (pool.idle.size() < max_idle)
                pool.idle.push_back(std::move(handle));
            else
                dropped.push_back(std::move(handle));
            while (pools.size() > max_keys) {
                auto oldest = std::min_element(pools.begin(), pools.end(),
                    [](auto const& a, auto const& b) { return a.second.last_used < b.second.last_used; });
                for (auto& idle : oldest->second.idle)
                    dropped.push_back(std::move(idle));
                pools.erase(oldest);
            }
        }
    }
};

// An option left empty gets a default: the host's IPv4 addresses as sources, the system CA bundle
// and the default classifier.
PinnedHttpTransport::PinnedHttpTransport(PinnedHttpTransportOptions options)
    : m_pools(std::make_unique<Pools>())
    , m_source_addresses(options.source_addresses ? std::move(options.source_addresses) : SourceAddressProvider(&host_ipv4_addresses))
    , m_ca_file(options.ca_file.empty() ? std::string(default_ca_file) : std::move(options.ca_file))
    , m_classifier(options.address_classifier ? std::move(options.address_classifier) : default_address_classifier())
{
    // libcurl's global state must be set up before the first handle is created, and handles are
    // created from take() onwards.
    ensure_curl_global_init();
    // Both limits are raised to at least 1, so a zero in the options still leaves room for one
    // handle under one key.
    m_pools->max_idle = std::max<size_t>(options.max_idle_connections_per_key, 1);
    m_pools->max_keys = std::max<size_t>(options.max_pool_keys, 1);
}

// Defined here because destroying the unique_ptr needs the complete Pools type.
PinnedHttpTransport::~PinnedHttpTransport() = default;

// Works out the names and addresses for one attempt without touching the network. It uses
// selected_ip, or the target's first public address when none is given, and throws InvalidArgument
// when no address qualifies or the URL cannot be split.
PinnedRequestPlan PinnedHttpTransport::build_plan(ValidatedPublicUrl const& target, std::optional<std::string> const& selected_ip,
    std::optional<std::string> const& original_url) const
{
    std::optional<IpAddress> selected;
    if (selected_ip)
        selected = IpAddress::parse_cutting_zone(*selected_ip);
    else if (!target.public_addresses.empty())
        selected = IpAddress::parse_cutting_zone(target.public_addresses.front());
    // The address must pass the classifier and also be in the target's own list. Both sides are
    // parsed before comparing, so "2A00:0:0::1" matches "2a00::1". Text that does not parse
    // matches nothing.
    bool attested = selected && m_classifier->is_public_unicast(*selected)
        && std::any_of(target.public_addresses.begin(), target.public_addresses.end(), [&](std::string const& address) {
               auto parsed = IpAddress::parse_cutting_zone(address);
               return parsed && *parsed == *selected;
           });
    if (!attested)
        throw core::InvalidArgument("selected transport address is not publicly attested");

    PinnedRequestPlan plan;
    plan.original_url = original_url.value_or(target.url);
    plan.selected_ip = selected->to_string();
    auto split = split_url(plan.original_url);
    if (!split.components)
        throw core::InvalidArgument("request URL could not be parsed");
    auto const& parts = *split.components;
    std::string scheme = split.scheme;
    // A scheme without a known default port gives -1, which no real port equals, so the port is
    // then written out.
    int default_port = default_port_for_scheme(scheme).value_or(-1);
    plan.transport_url = scheme + "://" + selected->to_url_host() + (target.port != default_port ? ":" + std::to_string(target.port) : "")
        + parts.path + (parts.query.empty() ? "" : "?" + parts.query);
    // The Host header takes its port from the request URL, not from target.port, so a URL without
    // a port gives the bare host.
    plan.host_header = bracketed(target.host) + (parts.port ? ":" + std::to_string(*parts.port) : "");
    plan.server_hostname = target.host;
    plan.assert_hostname = target.host;
    if (target.proxy_endpoint && !target.proxy_endpoint->addresses.empty()) {
        auto const& proxy = *target.proxy_endpoint;
        // The proxy is named by its first address rather than its host name, so libcurl has
        // nothing to look up.
        plan.proxy_url = proxy.scheme + "://" + bracketed(proxy.addresses.front()) + ":" + std::to_string(proxy.port);
        plan.proxy_connect_authority = selected->to_url_host() + ":" + std::to_string(target.port);
    }
    return plan;
}

namespace {

// The merged request, built once and sent the same way on each attempt. Multipart parts stay
// outside request.body because libcurl encodes them anew for each transfer.
struct Prepared {
    PreparedRequest request;
    std::vector<std::pair<std::string, std::string>> form_parts; // multipart plain fields
    std::vector<MultipartFile> files;
};

enum class AttemptOutcome { Done, Transient };

}

// Returns the first completed exchange, whatever its HTTP status; a 404 or 500 is a response, not
// a failure. It throws InvalidArgument for bad input, PinnedResponseTooLargeError over the limit,
// PublicUrlPolicyError for a wrong peer and PinnedHttpConnectionError when no attempt gets
// through.
PinnedHttpResponse PinnedHttpTransport::request(HttpSession& session, ValidatedPublicUrl const& target, PinnedRequestOptions const& options)
{
    if (options.max_response_bytes <= 0)
        throw core::InvalidArgument("max_response_bytes must be a positive integer");

    Prepared prepared;
    auto& request = prepared.request;
    // Upper case here is what makes the later comparisons with "GET", "HEAD" and "POST" work.
    request.method = core::ascii_upper(options.method.empty() ? "GET" : options.method);
    std::string url = target.url;
    if (!options.params.empty())
        url += (url.find('?') == std::string::npos ? "?" : "&") + form_encode(options.params);
    request.url = encode_request_url(url);

    // Session fields go in first so that the request's own fields replace those of the same name.
    for (auto const& [name, value] : session.headers().fields())
        request.headers.set(name, value);
    for (auto const& [name, value] : options.headers.fields())
        request.headers.set(name, value);
    // A Cookie field set by hand takes the place of the jar's cookies; the two are not merged.
    if (!request.headers.contains("Cookie")) {
        auto cookies = session.cookies().cookie_header_for(request.url);
        if (!cookies.empty())
            request.headers.set("Cookie", cookies);
    }
    // The first source present wins, in this order: body, files, data_bytes, data_fields, json.
    // With files, data_fields become plain parts of the same form.
    if (options.body) {
        request.body = *options.body;
    } else if (!options.files.empty()) {
        prepared.form_parts = options.data_fields;
        prepared.files = options.files;
    } else if (options.data_bytes) {
        request.body = *options.data_bytes;
    } else if (!options.data_fields.empty()) {
        request.body = form_encode(options.data_fields);
        if (!request.headers.contains("Content-Type"))
            request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    } else if (options.json) {
        request.body = core::dump_json(*options.json, -1);
        if (!request.headers.contains("Content-Type"))
            request.headers.set("Content-Type", "application/json");
    }
    // Host is written from the plan on each attempt, so a caller's value must not go out as a
    // second one.
    request.headers.remove("Host");
    // This runs after the merge, so it also drops an Authorization that came from the session.
    if (options.suppress_auth)
        request.headers.remove("Authorization");
    // libcurl sends each field as it stands: a line break would start fields, or a
    // request, of the value's own making (values may come from pages and answers).
    for (auto const& [name, value] : request.headers.fields()) {
        // The explicit length 3 keeps the NUL in the search set; without it the set would end
        // before the NUL.
        auto breaks_line = [](std::string const& text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
        if (name.empty() || breaks_line(name) || breaks_line(value) || name.find(':') != std::string::npos)
            throw core::InvalidArgument("header field contains a line break or an invalid name");
    }

    // Duplicates are dropped by text and the order is kept, so the target's first address is tried
    // first.
    std::vector<std::string> candidates;
    for (auto const& address : target.public_addresses) {
        if (std::find(candidates.begin(), candidates.end(), address) == candidates.end())
            candidates.push_back(address);
    }
    // A request with side effects is never sent twice.
    if (!is_idempotent_read(request.method) && candidates.size() > 1)
        candidates.resize(1);

    std::string scheme = split_url(target.url).scheme;

    // Tries each candidate address for one route. Nothing returned means that each attempt failed
    // in a way that permits another; a policy or size error leaves by exception and ends the whole
    // request.
    auto attempt_all = [&](ValidatedPublicUrl const& destination, std::string const& source) -> std::optional<PinnedHttpResponse> {
        // This check also makes the later dereferences of the proxy address and plan.proxy_url
        // valid.
        if (destination.proxy_endpoint
            && (destination.proxy_endpoint->addresses.empty() || !IpAddress::parse_cutting_zone(destination.proxy_endpoint->addresses.front())))
            return std::nullopt; // a proxy without an address cannot be reached
        for (auto const& address : candidates) {
            auto plan = build_plan(destination, address, request.url);
            std::string key = key_of(plan, destination, scheme, source);
            Handle handle = m_pools->take(key);
            CURL* h = handle.get();
            // A reset clears the options of the handle's previous request but keeps its open
            // connections, so each option must be set again below.
            curl_easy_reset(h);

            // A fresh Exchange per attempt keeps the headers and body of a failed one out of the
            // next.
            Exchange exchange;
            exchange.read_body = options.read_body;
            exchange.limit = options.max_response_bytes;
            exchange.expects_body = request.method != "HEAD";

            SocketGate gate;
            // The URL keeps the host name, which libcurl uses for SNI and the certificate check,
            // while CONNECT_TO below sends the connection to the selected address.
            std::string curl_url = plan.original_url;
            Slist connect_to, resolve, headers;
            // selected_ip was written by to_string, so the strict parse accepts it.
            auto selected = *IpAddress::parse(plan.selected_ip);
            if (destination.proxy_endpoint) {
                auto const& proxy = *destination.proxy_endpoint;
                auto proxy_address = *IpAddress::parse_cutting_zone(proxy.addresses.front());
                gate.allowed.emplace_back(proxy_address, proxy.port);
                std::string proxy_url = *plan.proxy_url;
                if (proxy.scheme == "https" && !IpAddress::parse(proxy.host)) {
                    // The proxy's certificate is checked against its configured name, which
                    // this handle alone maps to the address chosen at construction.
                    proxy_url = "https://" + proxy.host + ":" + std::to_string(proxy.port);
                    // The entry has the form name:port:address and fills libcurl's own name cache,
                    // so the proxy's name is not looked up.
                    append(resolve, proxy.host + ":" + std::to_string(proxy.port) + ":" + bracketed(proxy_address.to_string()));
                    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
                }
                curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
                curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
                curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
                curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, m_ca_file.c_str());
                curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
                // Keeps the proxy's reply to CONNECT out of on_header. Otherwise its blank line
                // would count as the end of the headers, and a headers-only request would stop
                // before reaching the target.
                curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
                if (scheme == "https") {
                    // Tunnel to the attested address: CONNECT names it, TLS still the host.
                    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
                    append(connect_to, bracketed(destination.host) + ":" + std::to_string(destination.port) + ":"
                            + selected.to_url_host() + ":" + std::to_string(destination.port));
                    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
                } else {
                    // Plain http is forwarded in absolute form naming the attested address.
                    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
                    curl_url = plan.transport_url;
                }
            } else {
                gate.allowed.emplace_back(selected, destination.port);
                // An empty proxy string turns proxies off, including one set in the environment.
                curl_easy_setopt(h, CURLOPT_PROXY, "");
                append(connect_to, bracketed(destination.host) + ":" + std::to_string(destination.port) + ":" + selected.to_url_host()
                        + ":" + std::to_string(destination.port));
                curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
            }
            // Without these libcurl would read the proxy environment on its own.
            curl_easy_setopt(h, CURLOPT_NOPROXY, "");
            curl_easy_setopt(h, CURLOPT_URL, curl_url.c_str());
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_gated_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
            std::string interface_name;
            if (!source.empty()) {
                // The "host!" prefix makes libcurl read the rest as an address to bind to, not as
                // an interface name.
                interface_name = "host!" + source;
                curl_easy_setopt(h, CURLOPT_INTERFACE, interface_name.c_str());
            }

            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            // Redirects are returned to the caller as ordinary responses: their Location may name
            // a host that this target's validation does not cover.
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
            // Credentials come from the request alone, not from a netrc file. HSTS and Alt-Svc are
            // off as well, since they could change the scheme or the endpoint of the planned
            // request.
            curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
            curl_easy_setopt(h, CURLOPT_HSTS_CTRL, 0L);
            curl_easy_setopt(h, CURLOPT_ALTSVC_CTRL, 0L);
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            // Keeps libcurl from using signals, which is needed when transfers run on several
            // threads.
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(h, CURLOPT_CAINFO, m_ca_file.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            // An empty string offers each encoding this libcurl can decode. With decode_content
            // off the offer is still sent, but the body is kept as it arrived.
            curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, options.decode_content ? 1L : 0L);
            // A zero, negative or non-finite timeout becomes 20 seconds, and the value is capped
            // at one day before conversion. A timeout of 2.5 gives 2500 ms to connect and, rounded
            // up, 3 seconds of idling.
            double timeout = std::isfinite(options.timeout_seconds) && options.timeout_seconds > 0 ? options.timeout_seconds : 20.0;
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(std::min(timeout, 86400.0) * 1000.0)));
            // Idle, not total: a large download that keeps flowing is never cut off.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(std::min(timeout, 86400.0)))));
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

            append(headers, "Host: " + plan.host_header);
            // A field with no value removes libcurl's own, so a large body is sent without first
            // waiting for a 100 Continue.
            append(headers, "Expect:");
            // In libcurl's header list "Name:" removes a field, while "Name;" sends it with an
            // empty value, so empty values need the semicolon.
            for (auto const& [name, value] : request.headers.fields())
                append(headers, value.empty() ? name + ";" : name + ": " + value);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

            std::unique_ptr<curl_mime, MimeDeleter> mime;
            if (!prepared.files.empty()) {
                mime.reset(curl_mime_init(h));
                for (auto const& [name, value] : prepared.form_parts) {
                    auto* part = curl_mime_addpart(mime.get());
                    curl_mime_name(part, name.c_str());
                    // The explicit size lets a value contain NUL bytes; curl_mime_data copies it
                    // into the part.
                    curl_mime_data(part, value.data(), value.size());
                }
                for (auto const& file : prepared.files) {
                    auto* part = curl_mime_addpart(mime.get());
                    curl_mime_name(part, file.field.c_str());
                    curl_mime_filename(part, file.filename.c_str());
                    curl_mime_type(part, file.content_type.c_str());
                    curl_mime_data(part, file.content.data(), file.content.size());
                }
                // MIMEPOST makes the request a POST, so another method has to be put back by name.
                curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
                if (request.method != "POST")
                    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            } else if (request.method == "HEAD") {
                // Makes libcurl send HEAD and not wait for the body that Content-Length may
                // announce.
                curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            } else if (request.method == "GET" && request.body.empty()) {
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            } else {
                // POST, PUT and PATCH send a body even when it is empty, so they carry a
                // Content-Length of 0. A DELETE without a body sends just its method and headers,
                // and a GET with a body keeps its name through CUSTOMREQUEST.
                bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
                if (sends_body) {
                    // libcurl keeps this pointer without copying, so request.body must stay
                    // unchanged until the transfer ends. The explicit size lets the body contain
                    // NUL bytes.
                    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
                    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                }
                if (request.method != "POST")
                    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }

            CURLcode code = curl_easy_perform(h);

            // The peer is read while the handle still holds the connection.
            ConnectedPeer peer;
            char* primary_ip = nullptr;
            long primary_port = 0;
            if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK && primary_ip)
                peer.address = primary_ip;
            if (curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &primary_port) == CURLE_OK && primary_port > 0)
                peer.port = static_cast<int>(primary_port);
            // Nothing libcurl keeps may outlive this attempt's lists.
            curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
            curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);

            // Tested before the result code: the callback's abort also shows up as a curl error
            // and would otherwise count as transient, downloading the same body from the next
            // address.
            if (exchange.too_large)
                throw PinnedResponseTooLargeError();
            // A headers-only exchange ends in a write error that on_header caused on purpose, so
            // it counts as success once the headers are complete.
            bool headers_only = exchange.stopped_after_headers && exchange.headers_complete;
            if (code != CURLE_OK && !headers_only)
                continue; // transient: the next attested address; this handle is dropped

            // Through a proxy the connected peer is the proxy itself, so it is compared with the
            // configured endpoint and not with the target. The check runs before cookies are
            // stored and the handle is pooled, so a wrong peer leaves no trace in either.
            if (destination.proxy_endpoint) {
                auto const& proxy = *destination.proxy_endpoint;
                auto canonical = canonical_address_text(peer.address);
                if (!canonical || !peer.port || !proxy.matches(*canonical, *peer.port))
                    throw PublicUrlPolicyError("connected peer is not the configured proxy endpoint", destination.url);
            } else {
                // Comparing parsed addresses ignores differences in spelling. A missing peer
                // address or port counts as a mismatch.
                auto canonical = IpAddress::parse_cutting_zone(peer.address);
                if (!canonical || *canonical != selected || peer.port != destination.port)
                    throw PublicUrlPolicyError("connected peer is not the attested address", destination.url);
            }

            PinnedHttpResponse response;
            // The response's url is the target's own; the one with added parameters is in
            // response.request.
            response.url = destination.url;
            response.status_code = exchange.status;
            for (auto const& [name, value] : exchange.header_lines) {
                // Set-Cookie values are also gathered in a list of their own, because the cookie
                // jar takes them one by one.
                if (HttpHeaders::names_equal(name, "Set-Cookie"))
                    response.set_cookie_headers.push_back(value);
                response.headers.add(name, value);
            }
            if (options.read_body) {
                response.content = std::move(exchange.body);
                // The body is already decoded, so the encoding and the compressed length no longer
                // describe it.
                if (options.decode_content && response.headers.contains("Content-Encoding")) {
                    response.headers.remove("Content-Encoding");
                    response.headers.remove("Content-Length");
                }
            }
            response.request = request;
            response.peer = std::move(peer);
            session.cookies().store_from_response(request.url, response.set_cookie_headers);
            // A headers-only handle is left to be destroyed, since its connection may still have
            // unread body data on it.
            if (!headers_only)
                m_pools->give_back(key, std::move(handle));
            return response;
        }
        return std::nullopt;
    };

    if (auto response = attempt_all(target, ""))
        return std::move(*response);

    // The fallback bypasses the proxy, so it needs the caller's permission and a method that may
    // be repeated. Each eligible source address gets a full pass over the candidates.
    if (options.allow_direct_source_fallback && target.proxy_endpoint && is_idempotent_read(request.method)) {
        // Works on a copy so that the caller's target keeps its proxy. Without one, build_plan
        // leaves proxy_url empty and the pool key changes, so no proxied connection is reused.
        ValidatedPublicUrl direct = target;
        direct.proxy_endpoint.reset();
        for (auto const& source : eligible_direct_source_addresses(m_source_addresses())) {
            if (auto response = attempt_all(direct, source))
                return std::move(*response);
        }
    }
    throw PinnedHttpConnectionError();
}

}
