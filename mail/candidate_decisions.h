#pragma once

#include "core/json.h"
#include "mail/candidate_decision.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Candidate decisions: before anything of a message is written or fetched, every
// attachment and every body link is dropped as noise, kept only as a retained record,
// or sent down the main chain. Only an extreme signal, two distinct strong signals or
// a curated noise template drops; everything doubtful is retained with a reason code.
// No function here throws on bad input or writes files. A decision is a
// CandidateDecision (mail/candidate_decision.h).
namespace tallywick::mail {

inline constexpr std::int64_t MAX_ATTACHMENT_BYTES = 5242880;
inline constexpr std::int64_t SMALL_IMAGE_BYTES = 51200;
inline constexpr std::int64_t TINY_IMAGE_BYTES = 10240;
inline constexpr std::int64_t TRACKING_PIXEL_BYTES = 4096;
inline constexpr int TINY_IMAGE_DIMENSION = 32;
inline constexpr int TRACKING_PIXEL_DIMENSION = 2;

// Zip contexts, the source_kind of attachment decisions.
inline constexpr char ZIP_CONTEXT_DIRECT_ATTACHMENT[] = "direct_attachment";
inline constexpr char ZIP_CONTEXT_MEMBER_EXTRACTED[] = "zip_member_extracted";
inline constexpr char ZIP_CONTEXT_CONTAINER_FAILED[] = "zip_container_failed";
inline constexpr char ZIP_CONTEXT_CONTAINER_FILTERED[] = "zip_container_filtered";
inline constexpr char ZIP_CONTEXT_EMAIL_BODY_RECEIPT[] = "email_body_receipt";

// Reason code of a non-provider main-chain link over the per-message or per-run cap.
inline constexpr char REASON_LINK_CAP_RETAINED[] = "B_NON_PROVIDER_LINK_CAP_RETAINED";

// ---- Message tier -------------------------------------------------------------

// 1: known travel/ticketing sender domain; 2: invoice words in the subject;
// 3: reimbursement words in the body; 4: everything else. `sender` is the decoded
// From header (display name and address) or a bare address.
int classify_email_tier(std::string_view sender, std::string_view subject, std::string_view body_text);

// The bare address of a From header text ("Name <a@b>" or "a@b"), trimmed; empty
// when there is none.
std::string sender_address(std::string_view from_header);
// The lower-cased domain of a bare address (after its last "@"); empty without one.
std::string sender_domain(std::string_view address);

// ---- Decision records -----------------------------------------------------------

// The common part of every decision; the signal lists are sorted and made unique.
CandidateDecision make_candidate_decision(CandidateBucket bucket, CandidateAction action, std::string_view reason_code,
    std::string_view source_kind, std::vector<std::string> const& strong = {},
    std::vector<std::string> const& weak = {}, std::optional<std::string> const& extreme = std::nullopt);

// ---- Attachments ----------------------------------------------------------------

struct AttachmentCandidate {
    std::string_view filename;
    std::string_view payload; // the decoded bytes
    int tier { 4 };
    std::string_view content_type;
    std::string_view content_disposition;
    std::string_view zip_context { ZIP_CONTEXT_DIRECT_ATTACHMENT };
};

// With image_meta. Reads image headers for image extensions only and looks for QR
// codes only in tier-4 images.
CandidateDecision build_attachment_candidate_decision(AttachmentCandidate const& candidate);

// ---- Links --------------------------------------------------------------------

struct LinkCandidate {
    std::string_view url; // already normalised (normalize_invoice_link_candidate)
    std::string_view anchor_text;
    int tier { 4 };
    std::string_view sender_addr; // bare address
    std::string_view subject;
    std::string_view body_text;
};

// What one message's sender, subject and body say for its link decisions, read once per
// message rather than once per link: a hostile message can carry a large body and
// hundreds of provider links. Holds views of the three texts, which must outlive it;
// each part is read when first needed. Used by one thread at a time.
class LinkMessageFacts {
public:
    LinkMessageFacts(std::string_view sender_addr, std::string_view subject, std::string_view body_text);
    ~LinkMessageFacts();
    LinkMessageFacts(LinkMessageFacts const&) = delete;
    LinkMessageFacts& operator=(LinkMessageFacts const&) = delete;

    // Whether these facts were read from the very texts (the same buffers) the
    // candidate views. A candidate they do not describe is decided from its own texts.
    bool describes(LinkCandidate const& link) const;

    struct Parts; // what has been read so far, defined beside the rules that read it
    Parts& parts() const { return *m_parts; }

private:
    std::unique_ptr<Parts> m_parts;
};

// The full link decision, with link_group_key, the shadow-noise keys, source_url,
// anchor_text, url_host, url_path, provider_family and provider_expected_fields.
CandidateDecision build_link_candidate_decision(LinkCandidate const& link);
// The same decision, with what the message says read once for all of its links.
CandidateDecision build_link_candidate_decision(LinkCandidate const& link, LinkMessageFacts const& message);

// Adds the link keys (source_url, anchor_text, url_host, url_path, provider_family,
// provider_expected_fields) to a decision.
void augment_link_decision(CandidateDecision& decision, LinkCandidate const& link);
void augment_link_decision(CandidateDecision& decision, LinkCandidate const& link, LinkMessageFacts const& message);

// Pair key (file name without extension, stripped) -> lower-case extensions with
// their dot (".pdf") of the message's own attachments.
using AttachmentExtensions = std::map<std::string, std::set<std::string>>;

// The Baiwang wrapper link mailed beside its own PDF plus XML/OFD bundle.
bool should_drop_baiwang_wrapper_url(std::string_view url, std::string_view sender_addr,
    AttachmentExtensions const& raw_attachment_exts);
// The drop decision of such a link (with link_group_key and the link keys).
CandidateDecision build_baiwang_wrapper_drop_decision(LinkCandidate const& link);
CandidateDecision build_baiwang_wrapper_drop_decision(LinkCandidate const& link, LinkMessageFacts const& message);

// The wrapper rule first, else the link decision: what harvesting asks per link.
CandidateDecision decide_body_link(LinkCandidate const& link, AttachmentExtensions const& raw_attachment_exts);
// The same, for the links of one message whose facts are read once: the cost of a
// message's decisions grows with its body plus its links, not their product.
CandidateDecision decide_body_link(LinkCandidate const& link, AttachmentExtensions const& raw_attachment_exts,
    LinkMessageFacts const& message);

// ---- Link helpers -------------------------------------------------------------

// url_host: the parsed, lower-cased host ("host:port" when a port is named), never
// user information; empty when the URL has no parsable authority.
std::string link_url_host(std::string_view url);
// url_path: the path as written, "/" when empty.
std::string link_url_path(std::string_view url);

// A text (the stripped URL) or, for format variants of one invoice, an array:
// [host, path, [[name, value], ...]] (sorted pairs, "czsj"/"wjgs" left out), or for
// the tax bureau's export links [host, path, Fphm, Kprq, Jym].
core::Json build_link_group_key(std::string_view url);

// Later pairs equal to an earlier one in stripped URL and stripped, lower-cased
// anchor text are removed; order kept.
std::vector<std::pair<std::string, std::string>> prioritize_invoice_links(
    std::vector<std::pair<std::string, std::string>> const& pairs);

// ---- Provider family and groups -------------------------------------------------

// A direct-invoice family, "baiwang" or "".
std::string detect_provider_family(std::string_view url, std::string_view sender_addr, std::string_view subject);
std::string detect_provider_family(std::string_view url, LinkMessageFacts const& message);
// Expected fields for that family (an object, empty ones left out).
core::Json build_provider_expected_fields(std::string_view family, std::string_view url, std::string_view body_text,
    std::string_view subject);
core::Json build_provider_expected_fields(std::string_view family, std::string_view url, LinkMessageFacts const& message);
// First non-empty value per key in argument order; preferred_kind lower-cased.
core::Json merge_provider_expected_fields(std::vector<core::Json> const& field_maps);
// The provider's candidate-URL collection (stripped non-empty URLs for others).
std::vector<std::string> collect_provider_group_urls(std::string_view family, std::vector<std::string> const& urls);
// The candidate URLs of one provider group as its links join one by one: after each
// add, urls() is collect_provider_group_urls(family, every URL added so far), at the
// cost of the new URL alone (recollecting per link costs the cube of a group's size).
class ProviderGroupUrls {
public:
    explicit ProviderGroupUrls(std::string_view family);
    void add(std::string_view url);
    std::vector<std::string> const& urls() const { return m_urls; }

private:
    bool m_unique { false }; // the provider rules drop repeats; other families keep them
    std::vector<std::string> m_urls;
    std::set<std::string, std::less<>> m_seen;
};
// The provider group key ("" for families without groups).
std::string build_provider_group_key(std::string_view family, std::string_view email_id,
    std::vector<std::string> const& candidate_urls, core::Json const& expected_fields);

// ---- Bounded work from hostile mail ---------------------------------------------

// Caps the non-provider links that go down the main chain: at most 20 per message and
// 200 per run; the excess is retained (never dropped) under
// REASON_LINK_CAP_RETAINED with the weak signal "link_cap_per_message" or
// "link_cap_per_run". One per run, used by the harvesting thread only.
class LinkBudget {
public:
    static constexpr int PER_MESSAGE = 20;
    static constexpr int PER_RUN = 200;

    LinkBudget() = default;
    LinkBudget(int per_message, int per_run);

    // Starts counting a new message.
    void begin_message();
    // Passes provider links, drops and retained links unchanged; counts a
    // non-provider main-chain link, or demotes it to retain_only when a cap is used up.
    CandidateDecision admit(CandidateDecision decision);

    int message_count() const { return m_message_count; }
    int run_count() const { return m_run_count; }

private:
    int m_per_message { PER_MESSAGE };
    int m_per_run { PER_RUN };
    int m_message_count { 0 };
    int m_run_count { 0 };
};

}
