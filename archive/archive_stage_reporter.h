#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tallywick::archive {

// A monitoring record of one kept or filed item.
struct ArtifactEvent {
    std::string kind; // "retention", "manual_check", "archived"
    std::string path;
    std::string document_id;
    std::string source_kind;
    std::string reason_code;
    std::string category;
    core::Json extra = core::Json::object();
};

// Everything the archive stage writes into the run's frontend state and monitoring:
// result lists, discovered categories, statistics, the log, the quota mark, audit
// counts and events. The application binds it to the run state store; the archive
// never sees the store itself. Called only on the archive stage's owner thread.
class ArchiveStageReporter {
public:
    virtual ~ArchiveStageReporter() = default;

    virtual void add_processed_invoice(core::Json entry) = 0;
    virtual void add_error_invoice(core::Json entry) = 0;
    virtual void add_discovered_category(std::string category) = 0;
    virtual void add_to_stat(std::string_view key, std::int64_t delta) = 0;
    // One frontend log entry {time "[%H:%M:%S]", type, color, msg}.
    virtual void append_log(std::string type, std::string message, std::string color) = 0;
    virtual void mark_quota_exhausted(std::string message) = 0;
    virtual void count_manual_check() = 0;
    virtual void count_retention() = 0;
    // Best-effort monitoring: implementations swallow their own write failures.
    virtual void artifact_event(ArtifactEvent const& event) = 0;
    virtual void stage_event(std::string_view stage, std::string_view event, core::Json const& extra) = 0;
};

}
