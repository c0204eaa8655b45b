#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::archive {

// What the archive writes into the run's per-document trace (the processing session
// owns the store). Keys name the record's slots ("normalized_fields",
// "classification_result", "naming_result", "archive_target", ...).
class DocumentTrace {
public:
    virtual ~DocumentTrace() = default;

    // Values are copied; setting "archive_target" also binds the path to the document.
    virtual void set_fields(std::string const& document_id, core::Json const& fields) = 0;
    virtual void record_failure_event(std::string const& document_id, std::string_view code, std::string_view stage,
        std::string_view message, std::string_view severity) = 0;
    // Moves the binding of an archived file; answers the document id it belonged to.
    virtual std::optional<std::string> move_archive_target(std::string const& old_path, std::string const& new_path) = 0;
    // (document id, archive target) of every record with both set, in creation order.
    virtual std::vector<std::pair<std::string, std::string>> archive_targets() const = 0;
    virtual core::Json normalized_fields(std::string const& document_id) const = 0;
};

}
