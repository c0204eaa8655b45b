#pragma once

#include <date/date.h>

#include <optional>
#include <string>

namespace tallywick::extract {

// The route of a train ticket.
class RouteInfo {
public:
    RouteInfo() = default;
    // Throws RecordTypeError when the date is not a valid calendar day.
    RouteInfo(std::optional<date::year_month_day> departure_date, std::string departure_city,
        std::string destination_city);

    std::optional<date::year_month_day> const& departure_date() const { return m_departure_date; }
    std::string const& departure_city() const { return m_departure_city; }
    std::string const& destination_city() const { return m_destination_city; }

    friend bool operator==(RouteInfo const&, RouteInfo const&) = default;

private:
    std::optional<date::year_month_day> m_departure_date;
    std::string m_departure_city;
    std::string m_destination_city;
};

}
