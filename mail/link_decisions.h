#pragma once

#include "core/json.h"
#include "mail/candidate_decision.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Link decisions: whether a link of a message's HTML is dropped as noise, retained, or
// goes down the main chain, with the keys later stages read of it, and the provider
// family a link belongs to. Never throws on hostile links.
namespace tallywick::mail {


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

// ---- Provider family --------------------------------------------------------------

// A direct-invoice family, "baiwang" or "".
std::string detect_provider_family(std::string_view url, std::string_view sender_addr, std::string_view subject);
std::string detect_provider_family(std::string_view url, LinkMessageFacts const& message);
// Expected fields for that family (an object, empty ones left out).
core::Json build_provider_expected_fields(std::string_view family, std::string_view url, std::string_view body_text,
    std::string_view subject);
core::Json build_provider_expected_fields(std::string_view family, std::string_view url, LinkMessageFacts const& message);

}
