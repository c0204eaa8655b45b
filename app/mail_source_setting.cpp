/*
 * Reads the mail source choice from settings; settings that are not an object leave the mailbox
 * default.
 */
#include "app/mail_source_setting.h"

#include "core/ascii.h"
#include "core/unicode.h"

namespace tallywick::app {

MailSourceSetting mail_source_setting(core::Json const& settings)
{
    MailSourceSetting out;
    if (!settings.is_object())
        return out;
    std::string kind = core::ascii_lower(core::python_strip(core::json_string(settings, "mail_source")));
    // " Folder " is trimmed and lowered to "folder" and matches.
    out.folder = kind == MAIL_SOURCE_FOLDER;
    if (out.folder)
        out.folder_path = core::python_strip(core::json_string(settings, "mail_folder_path"));
    return out;
}

}
