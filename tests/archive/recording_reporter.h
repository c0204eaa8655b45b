/*
 * Test double that turns each callback of the reporter interface into plain data. Lists grow in
 * call order, the two counters go up by one per call, and stats sum their deltas under each key. A
 * test hands the object to the code under test and reads the public fields once that code returns.
 * There is no locking, so calls from several threads need ordering from outside.
 */
#pragma once

#include "archive/archive_stage_reporter.h"

#include <map>
#include <string>
#include <vector>

namespace tallywick::archive::testing {

// Keeps everything the archive stage reports, as the run state store would.
struct RecordingReporter final : ArchiveStageReporter {
    struct LogEntry {
        std::string type, message, color;
    };

    core::Json processed = core::Json::array();
    core::Json errors = core::Json::array();
    std::vector<std::string> categories;
    std::map<std::string, std::int64_t, std::less<>> stats;
    std::vector<LogEntry> logs;
    std::vector<std::string> quota_marks;
    int manual_checks { 0 };
    int retentions { 0 };
    std::vector<ArtifactEvent> artifacts;
    std::vector<core::Json> stage_events;

    void add_processed_invoice(core::Json entry) override { processed.push_back(std::move(entry)); }
    void add_error_invoice(core::Json entry) override { errors.push_back(std::move(entry)); }
    void add_discovered_category(std::string category) override { categories.push_back(std::move(category)); }
    // A key seen for the first time starts at zero, so deltas of 2 and then -1 leave 1.
    void add_to_stat(std::string_view key, std::int64_t delta) override { stats[std::string(key)] += delta; }
    void append_log(std::string type, std::string message, std::string color) override
    {
        logs.push_back({ std::move(type), std::move(message), std::move(color) });
    }
    void mark_quota_exhausted(std::string message) override { quota_marks.push_back(std::move(message)); }
    void count_manual_check() override { ++manual_checks; }
    void count_retention() override { ++retentions; }
    void artifact_event(ArtifactEvent const& event) override { artifacts.push_back(event); }
    void stage_event(std::string_view stage, std::string_view event, core::Json const& extra) override
    {
        // extra is nested under its own key, so its members cannot clash with stage or event.
        stage_events.push_back(core::Json { { "stage", stage }, { "event", event }, { "extra", extra } });
    }
};

}
