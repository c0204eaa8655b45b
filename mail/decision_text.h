/*
 * Gives the attachment and link rules byte-exact text tests and a holder for the negative signals
 * they find. The tests don't fold case, so text goes through lower() before it is compared with a
 * lower-case table. A rule fills a Signals, asks drops(), takes drop_reason() if that is true, and
 * hands the same Signals to decision_from(), which records them in the decision.
 */
#pragma once

#include "core/unicode.h"
#include "mail/candidate_decisions.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What the decision rules of attachments and links share: text tests and the signals a
// decision collects. Inside the decision units only.
namespace tallywick::mail::decision_text {

inline std::string strip(std::string_view text) { return core::python_strip(text); }
inline std::string lower(std::string_view text) { return core::unicode_lower(text); }

inline bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The size test must come first: with a suffix longer than the text the subtraction would wrap and
// substr would throw.
inline bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An empty needle matches any text; an empty range matches none.
template<typename Range>
inline bool contains_any(std::string_view haystack, Range const& needles)
{
    for (std::string_view needle : needles) {
        if (contains(haystack, needle))
            return true;
    }
    return false;
}

template<typename Range>
inline bool is_one_of(std::string_view value, Range const& values)
{
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// The extension of the last path component, leading dots not counting ("." included).
inline std::string extension_of(std::string_view name)
{
    size_t slash = name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t first = base.find_first_not_of('.');
    if (first == std::string_view::npos)
        return {};
    size_t dot = base.rfind('.');
    // "a.tar.gz" gives ".gz" and "name." gives ".", but ".pdf" gives nothing, as its only dot
    // comes before the first other character. Case is kept.
    if (dot == std::string_view::npos || dot < first)
        return {};
    return std::string(base.substr(dot));
}

// Sets, so the same signal found twice counts once towards the two that drop a candidate. Weak
// signals are recorded but never drop one.
struct Signals {
    std::set<std::string> strong;
    std::set<std::string> weak;
    std::optional<std::string> extreme;

    bool drops() const { return extreme.has_value() || strong.size() >= 2; }
    // Meaningful only when drops() is true: without an extreme signal it reports two strong ones,
    // however many there are.
    std::string_view drop_reason() const
    {
        return extreme ? "A_EXTREME_NEGATIVE_SIGNAL" : "A_TWO_STRONG_NEGATIVE_SIGNALS";
    }
};

inline constexpr CandidateBucket BUCKET_NEGATIVE = CandidateBucket::Negative;
inline constexpr CandidateBucket BUCKET_KEPT = CandidateBucket::Kept;
inline constexpr CandidateAction ACTION_DROP = CandidateAction::Drop;
inline constexpr CandidateAction ACTION_RETAIN_ONLY = CandidateAction::RetainOnly;
inline constexpr CandidateAction ACTION_MAIN_CHAIN = CandidateAction::MainChain;

// Signals come out in sorted order, not the order found. The bucket and action are taken as given,
// without asking drops().
inline CandidateDecision decision_from(CandidateBucket bucket, CandidateAction action, std::string_view reason,
    std::string_view source_kind, Signals const& signals)
{
    return make_candidate_decision(bucket, action, reason, source_kind,
        std::vector<std::string>(signals.strong.begin(), signals.strong.end()),
        std::vector<std::string>(signals.weak.begin(), signals.weak.end()), signals.extreme);
}

}
