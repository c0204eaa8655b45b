#pragma once

#include "core/json.h"

#include <string_view>

namespace tallywick::extract {

// A railway e-ticket prints its travel date beside the issue date; the record's
// `Date` and `Departure_Date` must be the travel date. Given the embedded text of the
// first two pages: unless it holds "铁路电子客票" and "发票号码", or no date other than
// the issue date is printed, the record comes back unchanged; otherwise a copy with
// the travel date, `Seller` "中国铁路" and `Type`/`category` "火车票". A record that is
// not a mapping comes back unchanged.
core::Json reconcile_train_ticket_embedded_fields(core::Json const& record, std::string_view embedded_text);

}
