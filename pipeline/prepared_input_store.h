#pragma once

#include "core/json.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallywick::pipeline {

// What the preflight prepared for one document's remote read.
struct PreparedRemoteInput {
    std::string pdf_path;                          // the local file (for links, the recovered one)
    core::Json metadata = core::Json::object();    // the source record as preflight left it
    std::vector<std::string> base64_images;        // rendered pages for the vision model
};

// The side store between preflight and the remote extractor, keyed by document id.
// It has its own lock, taken only around single reads and writes, and never while a
// caller holds another lock of the pipeline.
class PreparedInputStore {
public:
    void put(std::string document_id, PreparedRemoteInput input);
    // A copy; nothing when the document has no entry.
    std::optional<PreparedRemoteInput> get(std::string_view document_id) const;
    void erase(std::string_view document_id);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, PreparedRemoteInput> m_inputs;
};

}
