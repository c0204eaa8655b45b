#pragma once

#include <string>
#include <string_view>

namespace tallywick::extract {

// "['打车', ..., '个人非报销发票']": the document type names in table order.
std::string type_choices_text();

// The fixed Chinese instruction of both model tracks (the system message of the text
// chat, the text part of the vision call), followed by the run's own rules when they
// are not blank.
std::string build_extraction_prompt(std::string_view custom_rules = {});

}
