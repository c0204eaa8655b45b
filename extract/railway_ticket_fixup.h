#pragma once

#include "core/json.h"

#include <string_view>

namespace tallywick::extract {

// A railway e-ticket ("铁路电子客票" with "发票号码" in its own text) prints the travel
// date beside the issue date ("开票日期"); the model often answers the issue date. With
// the ticket's text, returns a copy carrying the travel date as Date and
// Departure_Date, Seller "中国铁路" and Type/category "火车票"; anything else is
// returned unchanged.
core::Json reconcile_train_ticket_embedded_fields(core::Json const& record, std::string_view embedded_text);

}
