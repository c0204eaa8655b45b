#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The local probe: reads a document's fields from its own text with the known layout
// parsers, without the model service.
namespace tallywick::extract {

enum class ProbeStatus {
    Resolved,    // `result` is a complete fields record that passed the result boundary
    NeedsRemote, // no local parser recognised the document
    Invalid,     // the document cannot be read at all
};

// "resolved", "needs_remote", "invalid".
std::string_view probe_status_text(ProbeStatus status);

struct LocalExtractionProbe {
    ProbeStatus status { ProbeStatus::NeedsRemote };
    std::optional<core::Json> result;
    std::string reason_code;
    std::string engine; // the parser that resolved it, else empty
    // For support staff: why the file could not be read (MuPDF's message for a
    // damaged or encrypted PDF, an unreadable file); empty otherwise.
    std::string detail;
};

// The employer named by the travel agency's documents when the run sets no other
// (see cits_gbt_parser.h).
inline constexpr std::string_view CITS_DEFAULT_PURCHASER = "岚澈投资有限公司";

// What the probe needs beyond the file: the document's source record (or an empty
// object) and the run's company setting (the purchaser of the travel agency's
// documents that name it).
struct ProbeContext {
    core::Json source_record = core::Json::object();
    std::string company_name;
    // The purchaser of travel-agency documents that name it but not the company
    // setting (see cits_gbt_parser.h); empty turns the default off.
    std::string cits_default_purchaser { CITS_DEFAULT_PURCHASER };
};

// Stateless and safe to call from several threads at once. Never calls the model
// service; raises only what the extraction result boundary raises.
LocalExtractionProbe probe_local_only(std::filesystem::path const& document, ProbeContext const& context);

class ProbeDocument;
// The parsers' part of the probe (no file checks, no XML) on a document whose text may
// already be read: for measuring where the probe's time goes.
LocalExtractionProbe probe_pdf_parsers(ProbeDocument& document, ProbeContext const& context);

}
