#pragma once

#include "core/failure.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallywick::extract {

struct GlmHttpResponse {
    int status_code { 0 };
    std::string body;
};

// A request that did not produce a response. The kind is all a caller learns: the
// text names neither the address nor anything sent.
class GlmTransportError : public core::Failure {
public:
    enum class Kind { Timeout, Connection, Other };
    GlmTransportError(Kind kind, std::string text)
        : core::Failure("GlmTransportError", "", "", std::move(text))
        , m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// What the model runtime sends through: one POST, no redirects followed, no state
// shared between requests but the connections. Safe for concurrent sends.
class GlmTransport {
public:
    virtual ~GlmTransport() = default;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Throws GlmTransportError.
    virtual GlmHttpResponse post(std::string const& url, Headers const& headers, std::string const& body,
        double timeout_seconds)
        = 0;
    virtual void close() = 0;
};

// The one connection pool of a run's model calls: libcurl easy handles reused from a
// small pool over one share handle (connections, DNS and TLS sessions), HTTPS only.
// TLS is verified against the system store, or the file named by SSL_CERT_FILE.
class GlmHttpClient final : public GlmTransport {
public:
    struct Options {
        // Test-only trust anchor; replaces the system store and SSL_CERT_FILE.
        std::optional<std::filesystem::path> ca_file;
        // A larger answer is a transport failure, never a huge buffer.
        size_t max_response_bytes { 64u << 20 };
        // Idle easy handles kept for reuse.
        size_t max_idle_handles { 8 };
    };

    GlmHttpClient();
    explicit GlmHttpClient(Options options);
    ~GlmHttpClient() override;
    GlmHttpClient(GlmHttpClient const&) = delete;
    GlmHttpClient& operator=(GlmHttpClient const&) = delete;

    GlmHttpResponse post(std::string const& url, Headers const& headers, std::string const& body,
        double timeout_seconds) override;
    // Drops the pool; later posts fail. Only call when no post is running.
    void close() override;

private:
    struct Shared;
    void* take_handle();
    void give_back(void* handle);

    Options m_options;
    std::unique_ptr<Shared> m_shared;
    std::mutex m_pool_lock;
    std::vector<void*> m_idle;
    bool m_closed { false };
};

}
