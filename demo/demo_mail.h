#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The demo mail folder: a handful of messages as invoice platforms and shops send
// them (a standard e-invoice, a DiDi invoice with its itinerary, a hotel invoice with
// its folio, a zip of two invoices, a marketing mail, a GBK-encoded subject), all
// dated inside one month so that one date range covers them.
namespace tallywick::demo {

// The folder's name beside the program.
inline constexpr std::string_view DEMO_MAIL_FOLDER_NAME = "demo-mail";
// A date range that covers every demo message.
inline constexpr std::string_view DEMO_FIRST_DAY = "2025-09-01";
inline constexpr std::string_view DEMO_LAST_DAY = "2025-09-30";

struct DemoMessage {
    std::string file_name; // "01-standard-einvoice.eml"
    std::string bytes;     // the whole message, CRLF line ends
};

// Throws std::runtime_error when a document or the archive cannot be written.
std::vector<DemoMessage> demo_messages();

// Writes the messages into `folder` (created when missing), replacing earlier ones.
void write_demo_mail_folder(std::filesystem::path const& folder);

}
