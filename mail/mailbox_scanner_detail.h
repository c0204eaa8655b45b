#pragma once

#include <string>
#include <string_view>
#include <vector>

// Helpers the scanner's two halves (the date scan and the download) share.
namespace tallywick::mail::scan_detail {

bool is_digits(std::string_view text);
std::string join(std::vector<std::string> const& items, std::string_view separator);
std::string upper(std::string_view text);
// The name under which the server answers an asked item.
std::string answer_key(std::string_view item);
// The item of a message query that carries the message data.
std::string payload_item_of(std::string const& query);
bool fetches_whole_message(std::string const& payload_item);

}
