/*
 * Builds a train ticket's route and refuses one whose departure date cannot exist.
 */
#include "extract/route_info.h"

#include "extract/invoice_fields.h"

namespace tallywick::extract {

RouteInfo::RouteInfo(std::optional<date::year_month_day> departure_date, std::string departure_city,
    std::string destination_city)
    : m_departure_date(departure_date)
    , m_departure_city(std::move(departure_city))
    , m_destination_city(std::move(destination_city))
{
    // An absent date is accepted; a present one such as 30 February throws.
    if (m_departure_date && !m_departure_date->ok())
        throw RecordTypeError("RouteInfo.departure_date must be a calendar date");
}

}
