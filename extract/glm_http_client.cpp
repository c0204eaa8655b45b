/*
 * Sends HTTPS POST requests through pooled libcurl easy handles that share connections, DNS
 * results and TLS sessions. A request takes a handle, resets and configures it, performs the
 * transfer and gives the handle back before it reports failure or returns the answer. One mutex
 * guards the pool and the closed flag, and the share handle has its own locks. Idle handles must
 * be cleaned up before the share handle they are attached to.
 */
#include "extract/glm_http_client.h"

#include "net/curl_global.h"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <cstdlib>

namespace tallywick::extract {

// libcurl's share handle with one lock per kind of shared data.
struct GlmHttpClient::Shared {
    CURLSH* handle { nullptr };
    // Indexed by curl_lock_data, so work on the DNS data does not block work on the connections.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared()
    {
        handle = curl_share_init();
        if (!handle)
            throw GlmTransportError(GlmTransportError::Kind::Other, "HTTP share handle could not be made");
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // The callbacks get this address back as their user pointer, so the object must stay where
        // it is; the client holds it by unique_ptr.
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // libcurl refuses to free a share that easy handles still use, which is why close() cleans up
    // the idle ones first.
    ~Shared() { curl_share_cleanup(handle); }

    // The access kind is ignored, so shared reads also lock exclusively. unlock() is not told the
    // kind, and this keeps the two matched.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

namespace {

struct BodySink {
    std::string* body;
    size_t limit;
    // Lets post() tell a stop caused by the limit from other transfer errors.
    bool too_large { false };
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. A body that exactly
// reaches the limit is kept: with a limit of 10 and 6 bytes stored, a chunk of 4 fits and a chunk
// of 5 aborts.
size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    if (sink->body->size() + bytes > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

// Groups libcurl codes by what the caller can report; codes not listed, such as a refused
// protocol, become Other.
GlmTransportError::Kind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return GlmTransportError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PARTIAL_FILE:
        return GlmTransportError::Kind::Connection;
    default:
        return GlmTransportError::Kind::Other;
    }
}

}

GlmHttpClient::GlmHttpClient()
    : GlmHttpClient(Options {})
{
}

GlmHttpClient::GlmHttpClient(Options options)
    : m_options(std::move(options))
{
    // Global libcurl setup has to come before the share handle is made.
    net::ensure_curl_global_init();
    m_shared = std::make_unique<Shared>();
}

GlmHttpClient::~GlmHttpClient()
{
    close();
}

// Reuses the most recently returned handle, or makes a new one outside the lock. The caller owns
// the handle until give_back().
void* GlmHttpClient::take_handle()
{
    {
        std::lock_guard lock(m_pool_lock);
        if (m_closed)
            throw GlmTransportError(GlmTransportError::Kind::Other, "HTTP client is closed");
        if (!m_idle.empty()) {
            void* handle = m_idle.back();
            m_idle.pop_back();
            return handle;
        }
    }
    CURL* handle = curl_easy_init();
    if (!handle)
        throw GlmTransportError(GlmTransportError::Kind::Other, "HTTP handle could not be made");
    return handle;
}

void GlmHttpClient::give_back(void* handle)
{
    {
        std::lock_guard lock(m_pool_lock);
        // With the default limit of 8, a ninth handle returned to a full pool is freed instead of
        // kept.
        if (!m_closed && m_idle.size() < m_options.max_idle_handles) {
            m_idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

GlmHttpResponse GlmHttpClient::post(std::string const& url, Headers const& headers, std::string const& body,
    double timeout_seconds)
{
    CURL* h = static_cast<CURL*>(take_handle());
    // A reused handle still holds the last request's options, including pointers to a body and
    // sink that are gone.
    curl_easy_reset(h);
    GlmHttpResponse response;
    BodySink sink { &response.body, m_options.max_response_bytes };
    curl_slist* header_list = nullptr;
    for (auto const& [name, value] : headers)
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    // Large image bodies must not wait for a "100 Continue".
    header_list = curl_slist_append(header_list, "Expect:");

    // libcurl reads 0 as no timeout, so the value is raised to at least 1 ms and rounded up:
    // 1.2345 s becomes 1235 ms.
    long timeout_ms = static_cast<long>(std::ceil(std::max(timeout_seconds, 0.001) * 1000.0));
    curl_easy_setopt(h, CURLOPT_SHARE, m_shared->handle);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for timeouts, which a program with several threads needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so body must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca_file;
    if (m_options.ca_file) {
        ca_file = m_options.ca_file->string();
    } else if (char const* env = std::getenv("SSL_CERT_FILE"); env && *env) {
        ca_file = env;
    }
    if (!ca_file.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    // The status must be read and the header list detached before give_back(), because another
    // thread may take the handle at once.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(header_list);
    give_back(h);

    // Checked first because the aborted write also sets an error code. An HTTP error status is no
    // exception here; it is returned as a response.
    if (sink.too_large)
        throw GlmTransportError(GlmTransportError::Kind::Other, "model service answer exceeds the size limit");
    if (code != CURLE_OK)
        throw GlmTransportError(kind_of(code), std::string("HTTP request failed: ") + curl_easy_strerror(code));
    response.status_code = static_cast<int>(status);
    return response;
}

void GlmHttpClient::close()
{
    std::vector<void*> idle;
    {
        std::lock_guard lock(m_pool_lock);
        if (m_closed)
            return;
        m_closed = true;
        // Moving the handles out under the lock lets the slower cleanup run without it.
        idle.swap(m_idle);
    }
    for (void* handle : idle)
        curl_easy_cleanup(static_cast<CURL*>(handle));
    m_shared.reset();
}

}
