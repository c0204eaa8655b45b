#pragma once

#include "pairing/archive_pairing_metadata.h"

#include "core/failure.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::pairing {

// Gives every ride and hotel pair in the output root's "打车" and "住宿发票" folders
// side-by-side names, once per run after filing. Files of earlier runs in the same
// folders take part with what their names tell.

// The run's per-document trace as reconciliation writes it (the processing session
// owns the store; the archive adapter hands it over through this seam).
class PairingTrace {
public:
    virtual ~PairingTrace() = default;
    virtual std::optional<std::string> document_id_for_path(std::string const& path) const = 0;
    // Values are copied; setting "archive_target" also binds that path to the document.
    virtual void set_fields(std::string const& document_id, core::Json const& fields) = 0;
    // Moves the binding of an archived file; answers the document it belonged to.
    virtual std::optional<std::string> move_archive_target(std::string const& old_path, std::string const& new_path)
        = 0;
};

// One renamed pair: family "ride"/"hotel", its number, status "paired".
struct PairingEvent {
    std::string family;
    int pair_index { 0 };
    std::string status;
};
using PairingEventSink = std::function<void(PairingEvent const&)>;

struct PairCounts {
    int ride { 0 };  // ride pairs given new names
    int hotel { 0 }; // hotel pairs given new names
};

// Reason codes: "RIDE_PAIRING_AMBIGUOUS", "HOTEL_PAIRING_AMBIGUOUS",
// "RIDE_PAIRING_REQUIRED_UNMATCHED", "HOTEL_PAIRING_REQUIRED_UNMATCHED",
// "ARCHIVE_PAIR_TARGET_COLLISION". Nothing already moved is moved back.
class ArchivePairingError : public core::Failure {
public:
    explicit ArchivePairingError(std::string const& code)
        : core::Failure("ArchivePairingError", code, std::string(core::PROCESSING_FAILED_MESSAGE), code)
    {
    }
};

// Highest pair number tried for one pair's names before giving up with a collision.
inline constexpr int MAX_PAIR_NUMBER = 9999;

// First the ride folder, then the hotel folder (a folder that does not exist is
// skipped; a failing family stops the rest). `filed` is what this run's archive
// recorded per filed document; `trace` and `event_sink` may be null/empty. A failing
// event sink is ignored. Throws ArchivePairingError, or std::filesystem::filesystem_error
// when a folder cannot be read or a file cannot be moved.
PairCounts reconcile_archive_pairs(std::filesystem::path const& output_root, PairingEventSink const& event_sink,
    PairingTrace* trace, std::vector<FiledDocumentPairing> const& filed);

}
