#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "mail/image_probe.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A candidate decision: what the decision rules (mail/candidate_decisions.h) say of one
// attachment or body link before anything of it is written or fetched. Harvesting reads
// its fields; it becomes JSON only where it is written out (the source record's
// prefilter keys, the attachment inventory), always in the key order below.
namespace tallywick::mail {

// "A" (negative) or "B" (kept).
enum class CandidateBucket { Negative, Kept };
// "drop", "retain_only" or "main_chain".
enum class CandidateAction { Drop, RetainOnly, MainChain };

std::string_view bucket_text(CandidateBucket bucket);
std::string_view action_text(CandidateAction action);
std::optional<CandidateBucket> parse_bucket(std::string_view text);
std::optional<CandidateAction> parse_action(std::string_view text);

// A decision or source record whose JSON does not have the shape its to_json writes.
class MalformedRecordError : public core::Failure {
public:
    explicit MalformedRecordError(std::string text)
        : core::Failure("MalformedRecordError", "", "", std::move(text))
    {
    }
};

// {extreme_negative_signal (text or null), strong_negative_signals,
// weak_negative_signals[, shadow_noise_page_type, shadow_noise_reason]}.
struct PrefilterSignals {
    std::optional<std::string> extreme;
    std::vector<std::string> strong; // sorted, unique
    std::vector<std::string> weak;   // sorted, unique
    // Link decisions only: the noise-page pattern the path matched ("" for none).
    std::optional<std::string> shadow_noise_reason;

    bool operator==(PrefilterSignals const&) const = default;
    core::Json to_json() const;
    static PrefilterSignals from_json(core::Json const& json);
};

// The keys every decision of a body link carries.
struct LinkDecisionKeys {
    std::string source_url;  // stripped
    std::string anchor_text; // stripped
    std::string url_host;
    std::string url_path;
    std::string provider_family; // "" when none
    core::Json provider_expected_fields = core::Json::object();

    bool operator==(LinkDecisionKeys const&) const = default;
};

// JSON: candidate_bucket, candidate_action, prefilter_reason_code, source_kind,
// prefilter_signals, then what is present of image_meta, link_group_key, the two
// shadow-noise keys, the link keys (source_url ... provider_expected_fields) and
// provider_group_key, in that order.
struct CandidateDecision {
    CandidateBucket bucket { CandidateBucket::Kept };
    CandidateAction action { CandidateAction::RetainOnly };
    std::string reason_code;
    std::string source_kind;
    PrefilterSignals signals;

    // Attachment decisions: the image's size ({width, height}, null when unread).
    bool has_image_meta { false };
    std::optional<ImageSize> image_meta;
    // Link decisions: the key format variants of one invoice share (a text or an array).
    std::optional<core::Json> link_group_key;
    std::optional<LinkDecisionKeys> link;
    // Set by harvesting for a link that joined a provider group.
    std::optional<std::string> provider_group_key;

    bool operator==(CandidateDecision const&) const = default;
    core::Json to_json() const;
    // Throws MalformedRecordError when a common key is missing or of another type.
    static CandidateDecision from_json(core::Json const& json);
};

}
