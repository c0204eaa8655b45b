#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace tallywick::archive {

// The document's role for business de-duplication and pairing, from the fields'
// type and the file name: "hotel_folio", "ride_itinerary", "ride_invoice",
// "hotel_invoice" or "invoice".
std::string canonical_artifact_role(core::Json const& fields, std::string_view file_name);

// "{code}_{number}::{role}" (code and number stripped): an invoice without code gives
// a key that begins with "_", and an invoice and its itinerary have different keys.
std::string build_business_record_key(std::string_view invoice_code, std::string_view invoice_number,
    core::Json const& fields, std::string_view file_name);

// Adds {file, date, amount, artifact_role} under the business key and answers the key;
// date and amount default to the fields' Date and Amount.
std::string record_business_success(core::Json& records, std::string_view invoice_code,
    std::string_view invoice_number, core::Json const& fields, std::string_view file_name,
    std::string_view date = {}, std::string_view amount = {});

}
