#pragma once

#include <string>
#include <string_view>

namespace tallywick::extract {

enum class PurchaserRelation { Target, NonTarget, Unknown };

// "target", "non_target", "unknown".
std::string_view purchaser_relation_name(PurchaserRelation relation);

// A company setting of this value (or an empty one) means no company filter.
inline constexpr std::string_view DEFAULT_COMPANY = "generic";

// Compared after normalize_company_text.
inline constexpr std::string_view UNKNOWN_PURCHASER_VALUES[] = {
    "未知", "暂无抬头", "未知抬头", "暂无购买方", "未知购买方", "", "unknown", "unknownbuyer", "unknownpurchaser",
};

// NFKC, Unicode lower-casing and trimming of Python's whitespace set; inner blanks
// are kept. So "ＡＣＭＥ（中国）有限公司" reads "acme(中国)有限公司".
std::string normalize_company_text(std::string_view text);

// Whether the invoice was bought by the user's company: the company setting is a
// short name matched inside the purchaser's full title. A private person ("个人") is
// non-target whenever a company is set.
PurchaserRelation classify_purchaser_relation(std::string_view purchaser, std::string_view company_name);

bool is_company_purchaser(std::string_view purchaser, std::string_view company_name);

}
