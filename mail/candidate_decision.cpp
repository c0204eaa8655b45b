/*
 * Converts candidate decisions to JSON and back. to_json writes the common keys first and an
 * optional key only when its field is set, so the absence of a key carries meaning on reading too.
 * Reading is strict about the four common texts, where a missing one or an unknown bucket or
 * action throws, and lenient about the signal lists, where wrong types are left out.
 * PrefilterSignals makes the same round trip as an object nested in the decision.
 */
#include "mail/candidate_decision.h"

namespace tallywick::mail {

using core::Json;

namespace {

// Position equals enumerator value in both tables: RetainOnly is 1 and so is "retain_only".
// Whoever adds or moves an enumerator must change its table too, since writing indexes by the
// enumerator and parsing casts the index back.
constexpr std::string_view BUCKET_TEXTS[] = { "A", "B" };
constexpr std::string_view ACTION_TEXTS[] = { "drop", "retain_only", "main_chain" };

std::string required_text(Json const& json, char const* key)
{
    Json const* member = core::json_member(json, key);
    if (!member || !member->is_string())
        throw MalformedRecordError(std::string("decision key missing or not a text: ") + key);
    return member->get<std::string>();
}

// A missing or non-array member gives an empty list and items that are not texts are skipped:
// ["x", 3, "y"] gives x and y. The stored order is kept, without sorting again.
std::vector<std::string> texts_of(Json const& json, char const* key)
{
    Json const* member = core::json_member(json, key);
    std::vector<std::string> out;
    if (!member || !member->is_array())
        return out;
    for (Json const& item : *member) {
        if (item.is_string())
            out.push_back(item.get<std::string>());
    }
    return out;
}

}

std::string_view bucket_text(CandidateBucket bucket) { return BUCKET_TEXTS[static_cast<int>(bucket)]; }

std::string_view action_text(CandidateAction action) { return ACTION_TEXTS[static_cast<int>(action)]; }

std::optional<CandidateBucket> parse_bucket(std::string_view text)
{
    for (int i = 0; i < int(std::size(BUCKET_TEXTS)); ++i) {
        if (BUCKET_TEXTS[i] == text)
            return static_cast<CandidateBucket>(i);
    }
    return std::nullopt;
}

std::optional<CandidateAction> parse_action(std::string_view text)
{
    for (int i = 0; i < int(std::size(ACTION_TEXTS)); ++i) {
        if (ACTION_TEXTS[i] == text)
            return static_cast<CandidateAction>(i);
    }
    return std::nullopt;
}

Json PrefilterSignals::to_json() const
{
    Json out = Json::object();
    out["extreme_negative_signal"] = extreme ? Json(*extreme) : Json(nullptr);
    out["strong_negative_signals"] = strong;
    out["weak_negative_signals"] = weak;
    // Unset writes neither key; a set but empty reason writes false and "", meaning that no noise
    // pattern matched.
    if (shadow_noise_reason) {
        out["shadow_noise_page_type"] = !shadow_noise_reason->empty();
        out["shadow_noise_reason"] = *shadow_noise_reason;
    }
    return out;
}

PrefilterSignals PrefilterSignals::from_json(Json const& json)
{
    PrefilterSignals signals;
    if (Json const* extreme = core::json_member(json, "extreme_negative_signal"); extreme && extreme->is_string())
        signals.extreme = extreme->get<std::string>();
    signals.strong = texts_of(json, "strong_negative_signals");
    signals.weak = texts_of(json, "weak_negative_signals");
    // Only the reason is read back; the page-type flag follows from it and is worked out afresh on
    // writing.
    if (core::json_member(json, "shadow_noise_reason"))
        signals.shadow_noise_reason = core::json_string(json, "shadow_noise_reason");
    return signals;
}

Json CandidateDecision::to_json() const
{
    Json out = Json::object();
    out["candidate_bucket"] = bucket_text(bucket);
    out["candidate_action"] = action_text(action);
    out["prefilter_reason_code"] = reason_code;
    out["source_kind"] = source_kind;
    out["prefilter_signals"] = signals.to_json();
    // The flag keeps two cases apart: no image_meta key at all, and a null one for an image whose
    // size was not read.
    if (has_image_meta) {
        out["image_meta"]
            = image_meta ? Json { { "width", image_meta->width }, { "height", image_meta->height } } : Json(nullptr);
    }
    if (link_group_key)
        out["link_group_key"] = *link_group_key;
    // Repeats the two keys already inside prefilter_signals. from_json reads the nested pair, so a
    // change to this one alone is lost on reading.
    if (signals.shadow_noise_reason) {
        out["shadow_noise_page_type"] = !signals.shadow_noise_reason->empty();
        out["shadow_noise_reason"] = *signals.shadow_noise_reason;
    }
    if (link) {
        out["source_url"] = link->source_url;
        out["anchor_text"] = link->anchor_text;
        out["url_host"] = link->url_host;
        out["url_path"] = link->url_path;
        out["provider_family"] = link->provider_family;
        out["provider_expected_fields"] = link->provider_expected_fields;
    }
    if (provider_group_key)
        out["provider_group_key"] = *provider_group_key;
    return out;
}

CandidateDecision CandidateDecision::from_json(Json const& json)
{
    CandidateDecision decision;
    std::optional<CandidateBucket> bucket = parse_bucket(required_text(json, "candidate_bucket"));
    std::optional<CandidateAction> action = parse_action(required_text(json, "candidate_action"));
    // A missing text has already thrown with its key name; this catches a word outside the tables,
    // such as "C" or a lower-case "b".
    if (!bucket || !action)
        throw MalformedRecordError("unknown candidate bucket or action");
    decision.bucket = *bucket;
    decision.action = *action;
    decision.reason_code = required_text(json, "prefilter_reason_code");
    decision.source_kind = required_text(json, "source_kind");
    if (Json const* signals = core::json_member(json, "prefilter_signals"))
        decision.signals = PrefilterSignals::from_json(*signals);
    if (Json const* meta = core::json_member(json, "image_meta")) {
        decision.has_image_meta = true;
        auto width = core::json_integer(*meta, "width");
        auto height = core::json_integer(*meta, "height");
        // One number alone is no size: image_meta then stays empty while has_image_meta remains
        // true, so the decision is written with null.
        if (width && height)
            decision.image_meta = ImageSize { int(*width), int(*height) };
    }
    // Copied as JSON rather than text, because the key may be an array.
    if (Json const* key = core::json_member(json, "link_group_key"))
        decision.link_group_key = *key;
    // source_url stands for the whole link group, which to_json writes together; without it the
    // other link keys are ignored.
    if (core::json_member(json, "source_url")) {
        LinkDecisionKeys link;
        link.source_url = core::json_string(json, "source_url");
        link.anchor_text = core::json_string(json, "anchor_text");
        link.url_host = core::json_string(json, "url_host");
        link.url_path = core::json_string(json, "url_path");
        link.provider_family = core::json_string(json, "provider_family");
        if (Json const* fields = core::json_member(json, "provider_expected_fields"); fields && fields->is_object())
            link.provider_expected_fields = *fields;
        decision.link = std::move(link);
    }
    if (core::json_member(json, "provider_group_key"))
        decision.provider_group_key = core::json_string(json, "provider_group_key");
    return decision;
}

}
