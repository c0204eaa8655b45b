#pragma once

#include "core/json.h"

#include <string_view>

namespace tallywick::pipeline {

// The diagnostic form of a document's source record, as retention and review
// records and the monitoring events carry it: `document_id` and `file_name` (given,
// else the record's `file_name`, else the base name of its `filepath`), the record's
// attachment, link and provider facts (absent ones null, `prefilter_signals` an empty
// mapping), the caller's extra fields over them, and the whole through the
// persistence sanitizer, so personal fields leave only as hashes. The answer is
// final: sanitizing it again would drop those hashes.
core::Json attachment_diagnostic_metadata(core::Json const& source_record, std::string_view file_name = {},
    std::string_view document_id = {}, core::Json const& extra = core::Json::object());

}
