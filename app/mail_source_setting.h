#pragma once

#include "core/json.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tallywick::app {

// Where a run reads mail from: the `mail_source` setting ("imap", the default, or
// "folder") and, for a folder, `mail_folder_path` (a folder of .eml files or an mbox
// file). Neither is a secret.
inline constexpr std::string_view MAIL_SOURCE_IMAP = "imap";
inline constexpr std::string_view MAIL_SOURCE_FOLDER = "folder";

struct MailSourceSetting {
    bool folder { false };
    std::filesystem::path folder_path; // trimmed; empty when none is set
};

// Anything but "folder" (in any case, trimmed) reads the mailbox.
MailSourceSetting mail_source_setting(core::Json const& settings);

}
