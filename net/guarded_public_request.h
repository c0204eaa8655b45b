#pragma once

#include "core/json.h"
#include "net/http_headers.h"
#include "net/http_session.h"
#include "net/pinned_http_transport.h"
#include "net/public_url_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::net {

// The hosts of the one legacy redirect chain that is allowed to pass through a
// plain-HTTP address literal: an API host's download answers with a hop on port 7100,
// which hands over to the format service. providers/ names the hosts.
struct LegacyDownloadChain {
    std::vector<std::string> api_hosts; // lower case
    std::string format_host;            // lower case
};

struct GuardedRequestOptions {
    std::string method { "GET" };
    HttpHeaders headers;
    std::optional<std::string> data_bytes;
    std::vector<std::pair<std::string, std::string>> data_fields;
    std::optional<core::Json> json;
    std::vector<MultipartFile> files;
    std::vector<std::pair<std::string, std::string>> params; // sent on the first hop only
    double timeout_seconds { 20.0 };                          // per hop
    std::int64_t max_response_bytes { default_max_response_bytes }; // per hop
    // Lets the transport fall back to direct connections, on hops of the legacy chain only.
    bool allow_direct_source_fallback { false };
    // Enables the legacy chain; its hosts must then be given.
    bool allow_fpyun_legacy_redirect { false };
    std::optional<LegacyDownloadChain> legacy_chain;
};

// Fetches a stranger's URL over the pinned transport and follows its redirects here:
// every hop is validated by the policy again, methods change and credentials are
// dropped as browsers do, and the legacy chain is checked step by step. The answer
// of the final hop; its url is that hop's validated URL. Throws PublicUrlPolicyError
// ("too many redirects", the legacy chain's reasons, any hop's policy reason) and the
// transport's failures unchanged.
PinnedHttpResponse request_public(PinnedHttpTransport& transport, PublicUrlPolicy const& policy, HttpSession& session,
    std::string_view url, int max_redirects = 10, GuardedRequestOptions options = {});

}
