#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "net/address_classifier.h"
#include "net/http_headers.h"
#include "net/http_session.h"
#include "net/public_url_policy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallywick::net {

// The wire plan of one attempt.
struct PinnedRequestPlan {
    std::string original_url;  // the prepared URL (validated URL plus added parameters)
    std::string transport_url; // the same with the selected address in place of the host
    std::string selected_ip;   // canonical text of the address this attempt connects to
    std::string host_header;   // validated host (IPv6 bracketed), ":port" when the URL names one
    std::string server_hostname; // TLS server name
    std::string assert_hostname; // the name the server certificate must carry
    std::optional<std::string> proxy_url;               // scheme://first proxy address:port
    std::optional<std::string> proxy_connect_authority; // selected address:port of the tunnel
};

// The request as it was sent.
struct PreparedRequest {
    std::string method;
    std::string url; // the original URL, never the address
    HttpHeaders headers;
    std::string body;
};

struct PinnedHttpResponse {
    std::string url;         // the validated URL of the target
    std::string content;     // decoded unless raw bytes were asked for; empty when not read
    HttpHeaders headers;     // Content-Encoding and Content-Length removed after decoding
    int status_code { 0 };
    PreparedRequest request;
    std::vector<std::string> set_cookie_headers; // each Set-Cookie field, in order
    ConnectedPeer peer;      // the socket's peer, read before the connection was released

    // content decoded with the Content-Type charset (text types default to
    // ISO-8859-1, everything else to UTF-8); undecodable bytes become U+FFFD.
    std::string text() const;
    core::Json json() const;
    void close() const { }
};

// Failures of the transport that callers must not treat as transient.
class PinnedHttpError : public core::Failure {
public:
    PinnedHttpError(std::string type_name, std::string text)
        : core::Failure(std::move(type_name), "", "", std::move(text))
    {
    }
};

class PinnedHttpConnectionError : public PinnedHttpError {
public:
    PinnedHttpConnectionError()
        : PinnedHttpError("PinnedHttpConnectionError", "pinned transport connection failed")
    {
    }
};

class PinnedResponseTooLargeError : public PinnedHttpError {
public:
    PinnedResponseTooLargeError()
        : PinnedHttpError("PinnedResponseTooLargeError", "response exceeds configured size limit")
    {
    }
};

struct MultipartFile {
    std::string field;
    std::string filename;
    std::string content;
    std::string content_type { "application/octet-stream" };
};

inline constexpr std::int64_t default_max_response_bytes = 67108864;

// What one request sends and how its answer is read. Body parts, first one set wins:
// body; files (a multipart upload with data_fields as its plain parts); data_bytes;
// data_fields (form encoded); json.
struct PinnedRequestOptions {
    std::string method { "GET" };
    HttpHeaders headers;
    std::optional<std::string> body;
    std::optional<std::string> data_bytes;
    std::vector<std::pair<std::string, std::string>> data_fields;
    std::optional<core::Json> json;
    std::vector<MultipartFile> files;
    std::vector<std::pair<std::string, std::string>> params; // added to the query
    double timeout_seconds { 20.0 }; // connect, and the longest silence while reading
    bool suppress_auth { false };
    bool decode_content { true };
    std::int64_t max_response_bytes { default_max_response_bytes };
    bool read_body { true };
    bool allow_direct_source_fallback { false };
};

// The machine's own addresses that a direct fallback may bind to.
using SourceAddressProvider = std::function<std::vector<std::string>()>;

struct PinnedHttpTransportOptions {
    SourceAddressProvider source_addresses; // default: the host name's IPv4 addresses
    // Trusted certificate authorities for https and https proxies (default: the
    // Mozilla bundle /etc/ssl/certs/ca-certificates.crt); no certificate folder is read.
    std::string ca_file;
    // Test seam: which addresses count as public. Production code never sets it.
    std::shared_ptr<AddressClassifier const> address_classifier;
    size_t max_idle_connections_per_key { 4 };
    size_t max_pool_keys { 64 };
};

// Sends one HTTP request for a validated URL and connects only to its attested
// addresses (or its proxy), while the Host header, TLS server name and certificate
// check carry the original host name. Never follows redirects, never retries on its
// own beyond trying the next attested address of a GET or HEAD, and bounds every body.
// Safe for concurrent use; a session belongs to one caller.
class PinnedHttpTransport {
public:
    explicit PinnedHttpTransport(PinnedHttpTransportOptions options = {});
    ~PinnedHttpTransport();
    PinnedHttpTransport(PinnedHttpTransport const&) = delete;
    PinnedHttpTransport& operator=(PinnedHttpTransport const&) = delete;

    PinnedRequestPlan build_plan(ValidatedPublicUrl const& target,
        std::optional<std::string> const& selected_ip = std::nullopt,
        std::optional<std::string> const& original_url = std::nullopt) const;

    // Throws PinnedHttpConnectionError when no attempt reached a server,
    // PinnedResponseTooLargeError for an oversized body, and PublicUrlPolicyError
    // ("connected peer is not the attested address", "connected peer is not the
    // configured proxy endpoint") when the connected peer is not the one planned.
    PinnedHttpResponse request(HttpSession& session, ValidatedPublicUrl const& target,
        PinnedRequestOptions const& options = {});

private:
    struct Pools;
    std::unique_ptr<Pools> m_pools;
    SourceAddressProvider m_source_addresses;
    std::string m_ca_file;
    std::shared_ptr<AddressClassifier const> m_classifier;
};

// From the provider's values: IPv4, private, not loopback, link-local, unspecified or
// benchmarking (198.18.0.0/15); deduplicated; 192.168/16 first, then 10/8, then the
// rest, each group in text order.
std::vector<std::string> eligible_direct_source_addresses(std::vector<std::string> const& values);

// The machine's host name resolved to its IPv4 stream addresses; empty on failure.
std::vector<std::string> host_ipv4_addresses();

}
