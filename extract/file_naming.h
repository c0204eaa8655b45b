#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tallywick::extract {

// Cleaning of every field placed in a file name: trimmed; backslash, "/", ":", "*",
// "?", '"', "<", ">", "|", CR and LF become "_"; whitespace runs become one space;
// other control characters become "_". Empty or falsy values give "".
std::string safe_filename(std::string_view text);
std::string safe_filename(core::Json const& value);

// Minimum fields for filing under a built name: a meaningful date (the departure date
// for train tickets), a positive amount and, except for "非目标公司发票", a meaningful
// seller. Anything less is rescued to manual review.
bool has_minimum_archive_fields(core::Json const& fields);
bool is_meaningful_archive_date(std::string_view text);
// parse_amount of the value is above zero: "(12.00)" and "-145.00" are not.
bool is_positive_amount(core::Json const& value);
bool is_meaningful_seller(std::string_view text);

// A file name in three parts: the head that must stay whole, a tail that may be cut
// on character boundaries when the name would be too long, and the extension.
struct FileNameParts {
    std::string head;
    std::string tail;
    std::string extension; // with its point and case as in the source

    std::string stem() const { return head + tail; }
    std::string name() const { return head + tail + extension; }
};

// date_type_amount_seller.ext for most types (seller is the tail), and
// departure-date-from-to-火车票.ext for train tickets (no tail).
FileNameParts build_archive_filename(core::Json const& fields, std::string_view extension);

// The type word of the name: the cleaned type, followed by "行程单" for ride
// itineraries, or "住宿水单" for folios; "未知分类" when the type is absent.
std::string archive_display_type(core::Json const& fields);

// "{prefix}_{original base name}", the original stem as the tail.
FileNameParts build_rescue_filename(std::string_view prefix, std::string_view source_stem,
    std::string_view extension);

// Cuts the tail (from its end, on character boundaries) until `fits` accepts the
// name or the tail is empty, then strips trailing dots and spaces from the stem.
FileNameParts fit_filename(FileNameParts parts, std::function<bool(std::string const& name)> const& fits);

}
