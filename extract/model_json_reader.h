#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <optional>
#include <string_view>

namespace tallywick::extract {

// The decoded answer was JSON but not an object: the runtime asks the model again.
class ModelAnswerUnreadable : public core::Failure {
public:
    ModelAnswerUnreadable()
        : core::Failure("ModelAnswerUnreadable", "", "", "model answer is not a JSON object")
    {
    }
};

// Byte offsets [begin, end) of the first object that may hold brace pairs one level
// deep, found the way a leftmost regular-expression search finds it; none when there
// is no such object.
std::optional<std::pair<size_t, size_t>> find_first_shallow_object(std::string_view text);

// Reads the chat model's answer into a fields record: code fences removed, the first
// shallow object decoded (invalid UTF-8 replaced first), numbers under Date, Amount,
// InvoiceCode, InvoiceNumber and Departure_Date kept as their literal text, null
// members absent, Type normalised, missing Date/Seller/Amount/Purchaser filled.
// Undecodable text gives the fixed "解析失败" record (logged with a fingerprint of the
// answer, never the answer); a decoded value that is not an object throws
// ModelAnswerUnreadable.
core::Json read_model_json(std::string_view content);

}
