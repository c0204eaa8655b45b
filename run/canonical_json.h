#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <string>

namespace tallywick::run {

// A value that has no canonical form: a floating-point number, binary data, or text
// (a key or a string) that is not valid UTF-8.
class CanonicalJsonError : public core::Failure {
public:
    explicit CanonicalJsonError(std::string text)
        : core::Failure("CanonicalJsonError", "", "", std::move(text))
    {
    }
};

// The bytes every evidence digest is taken over. Written by hand, never by a JSON
// library's dump, so they cannot drift with a library's defaults:
// - object keys sorted by code point (UTF-8 byte order is code point order);
// - separators "," and ":" with no blanks;
// - strings kept as UTF-8: only '"', '\' and U+0000..U+001F are escaped, the
//   controls always as a lower-case "\u00xx"; "/" and U+2028/U+2029 stay as they are;
// - integers in plain decimal; true, false, null.
// Throws CanonicalJsonError for a value without a canonical form.
std::string canonical_json(core::Json const& value);

// Lower-case hexadecimal SHA-256 of canonical_json(value).
std::string canonical_digest(core::Json const& value);

}
