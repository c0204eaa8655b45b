#pragma once

#include "core/decimal.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/time_format.h"

#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>

namespace tallywick::extract {

// The invoice fields record is a free-form core::Json object (keys "is_invoice",
// "Date", "Purchaser", "Seller", "Amount", "InvoiceCode", "InvoiceNumber", "Type",
// "category", "Departure_Date", "Departure_City", "Destination_City", the flags
// "_is_itinerary", "_is_folio", "_cwt_cancellation", "rejection_reason", and anything
// else carried through). These are the rules for reading its dynamic values.

// A value of the wrong kind where a record is validated (a boolean amount, a payload
// that is not a mapping). Untyped: its text never reaches the user.
class RecordTypeError : public core::Failure {
public:
    explicit RecordTypeError(std::string text)
        : core::Failure("TypeError", "", "", std::move(text))
    {
    }
};

// "暂无", "未知", "未知日期", "未知金额", "", "unknown", "unknowndate", compared after
// trimming, lower-casing and removing every space character.
bool is_unknown_value_text(std::string_view text);

// Exact amount of a dynamic value, or none. Booleans throw RecordTypeError
// ("Boolean values are not valid amounts"); numbers go through their shortest decimal
// text; "¥1,234.50" gives 1234.50, "(12.00)" gives -12.00, "CNY 88" gives 88.
std::optional<core::Decimal> parse_amount(core::Json const& value);
std::optional<core::Decimal> parse_amount(std::string_view text);
std::optional<core::Decimal> parse_amount(core::Decimal const& value);

// Business date (Asia/Shanghai) of a dynamic value, or none: "2025年9月5日",
// "2025-09-05", "2025/9/5", "20250905"; numbers are Unix seconds (UTC).
std::optional<date::year_month_day> parse_local_date(core::Json const& value);
std::optional<date::year_month_day> parse_local_date(std::string_view text);
std::optional<date::year_month_day> parse_local_date(date::year_month_day day);
// An instant (a date-time with a time zone): its Shanghai day.
std::optional<date::year_month_day> parse_local_date(core::SysClock::time_point instant);
// A date-time without time zone is already local business time.
std::optional<date::year_month_day> parse_local_date(date::local_seconds local_time);

// Plain fixed-point keeping the amount's own places ("145.00", "100" for 1E+2); none
// gives "".
std::string format_amount(std::optional<core::Decimal> const& amount);
// "YYYYMMDD"; none gives "".
std::string format_date(std::optional<date::year_month_day> const& day);

// Python's truthiness of a dynamic value: false for null, false, zero, "" and empty
// containers.
bool is_truthy(core::Json const& value);

// Whether a fields record counts as a voucher: absent means true; false only for a
// falsy value (so the text "false" still counts as true).
bool is_invoice_flag(core::Json const& fields);

// Whether "is_invoice" is present and exactly the boolean true (stricter: used where
// only a definite invoice may count).
bool is_invoice_exactly_true(core::Json const& fields);

// Text of a dynamic value as the record's text fields hold it: "" for null and falsy
// values, strings as they are, numbers in Python's str() form ("12.5", "88", "1e+16").
std::string value_text(core::Json const& value);

// Text of a key of a mapping: "" when the key is absent or its value falsy.
std::string field_text(core::Json const& mapping, std::string_view key);

// Python's repr() of a float: shortest round-trip digits, fixed notation for
// decimal exponents in [-4, 16) with a trailing ".0" on whole numbers, else
// scientific ("1e+16", "1.5e-05").
std::string python_float_text(double value);

}
