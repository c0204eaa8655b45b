/*
 * Decides whether a purchaser title belongs to the configured company by normalizing both and
 * searching for the company inside the title. The checks run in a fixed order: no company filter,
 * placeholder titles, then the match.
 */
#include "extract/purchaser_rules.h"

#include "core/unicode.h"

#include <algorithm>

namespace tallywick::extract {

std::string_view purchaser_relation_name(PurchaserRelation relation)
{
    switch (relation) {
    case PurchaserRelation::Target:
        return "target";
    case PurchaserRelation::NonTarget:
        return "non_target";
    case PurchaserRelation::Unknown:
        return "unknown";
    }
    return "unknown";
}

std::string normalize_company_text(std::string_view text)
{
    return core::python_strip(core::unicode_lower(core::nfkc(text)));
}

PurchaserRelation classify_purchaser_relation(std::string_view purchaser, std::string_view company_name)
{
    std::string company = normalize_company_text(company_name);
    // This comes first so that without a filter even an empty purchaser is Target.
    if (company.empty() || company == DEFAULT_COMPANY)
        return PurchaserRelation::Target;
    std::string buyer = normalize_company_text(purchaser);
    if (std::find(std::begin(UNKNOWN_PURCHASER_VALUES), std::end(UNKNOWN_PURCHASER_VALUES), buyer)
        != std::end(UNKNOWN_PURCHASER_VALUES))
        return PurchaserRelation::Unknown;
    // The match runs one way: "acme" is found in "acme ltd", but a setting longer than the title
    // is not.
    if (buyer.find(company) != std::string::npos)
        return PurchaserRelation::Target;
    return PurchaserRelation::NonTarget;
}

bool is_company_purchaser(std::string_view purchaser, std::string_view company_name)
{
    // Unknown gives false here, just like NonTarget.
    return classify_purchaser_relation(purchaser, company_name) == PurchaserRelation::Target;
}

}
