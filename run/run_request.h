#pragma once

#include "run/run_lifecycle.h"

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::run {

// Parameters of one run, filled at admission.
struct RunRequest {
    std::string run_id;
    std::string date_from;   // "YYYY-MM-DD"
    std::string date_to;     // inclusive, "YYYY-MM-DD"
    std::string save_path;   // output folder
    std::string rules_text;
    std::string account_id;  // first 12 hex digits of the address's stable hash
    std::string channel_id;  // e.g. "qq", else "email"
    std::string before_exclusive;
    std::string account_domain;
    std::string mailbox { "INBOX" };
    std::string target_identifier;
    std::string run_mode { "interactive" };
    std::string run_root;
    bool evidence_required { false };
    std::string candidate_version { "source" };
    std::string trusted_revision;
    bool validation_required { false };
    int64_t manifest_included_count { 0 };
};

// The run's mail session as the stage actions know it (the coordinator only passes it
// on; an empty value means "no session").
using MailSession = std::any;

// What flows between stages: message references, source records, outcomes. The
// coordinator only counts and forwards them; the stage actions know their types.
using StageItems = std::vector<std::any>;

template<typename T>
StageItems to_stage_items(std::vector<T> items)
{
    StageItems out;
    out.reserve(items.size());
    for (auto& item : items)
        out.emplace_back(std::move(item));
    return out;
}

// Throws std::bad_any_cast when an item is of another type.
template<typename T>
std::vector<T> from_stage_items(StageItems const& items)
{
    std::vector<T> out;
    out.reserve(items.size());
    for (auto const& item : items)
        out.push_back(std::any_cast<T const&>(item));
    return out;
}

// The archive stage's report as the run sees it; `detail` carries the archive's own
// report object for those who know its type (evidence, summaries).
struct RunArchiveReport {
    bool can_complete { true };
    int64_t archived_count { 0 };
    std::any detail;
};

// The result of one run.
struct RunResult {
    std::string run_id;
    RunState state { RunState::Created };
    bool cancelled { false };
    int64_t email_count { 0 };
    int64_t candidate_count { 0 };
    int64_t outcome_count { 0 };
    std::optional<RunArchiveReport> archive_report;
    std::string reason_code;
    std::string error;
};

}
