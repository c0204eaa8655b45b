#pragma once

#include "core/failure.h"
#include "mail/mail_dates.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading a local mail folder: a folder of .eml files (recursively), one .eml file, or
// an mbox file. Everything is opened read-only and nothing in the folder is changed.
//
// A message's identifier is the first 63 bits of the SHA-256 of its normalised text,
// written in decimal: line ends as LF, an mbox envelope line ("From ...") dropped,
// mbox quoting (">From " -> "From ") undone and trailing empty lines removed. The same
// message therefore has the same identifier in an .eml file and in an mbox.
//
// Limits: at most `max_messages` messages and `max_entries` directory entries (more is
// a LocalMailError, never a silent cut), directories nested `max_depth` deep at most,
// symbolic links to directories are not followed (no loops), lines are read in pieces
// of at most 64 KiB, and only regular files are opened (a FIFO never blocks a scan).
// Files are streamed: no file is held in memory while listing.
namespace tallywick::mail {

struct LocalMailLimits {
    size_t max_messages { 100000 };
    size_t max_entries { 1000000 };
    size_t max_depth { 32 };
    // Of each message's header block, read for its Date field.
    size_t header_bytes { size_t(256) << 10 };
};

// The folder or file cannot be listed: missing, not a folder/.eml/mbox, or over a limit.
class LocalMailError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "LOCAL_MAIL_SOURCE_UNREADABLE";
    static constexpr std::string_view USER_MESSAGE = "本地邮件文件夹无法读取，请检查所选的文件夹或 mbox 文件。";
    explicit LocalMailError(std::string text);
};

// Where one message lies, and its dates in Shanghai.
struct LocalMessage {
    std::string id;
    size_t file { 0 };       // index into LocalMailIndex::files
    uint64_t offset { 0 };   // first byte after the envelope line
    uint64_t length { 0 };   // raw bytes up to the next envelope line or the end
    bool mbox_quoted { false };
    // False when the file could not be read at listing: its identifier then comes
    // from its path and harvesting reports it unresolved.
    bool readable { true };
    std::optional<MailTime> message_date; // the Date header, when it parses
    std::optional<MailTime> file_date;    // the file's modification time

    std::optional<MailTime> effective_date() const { return message_date ? message_date : file_date; }
};

struct LocalMailIndex {
    std::filesystem::path root;
    bool mbox { false }; // the root is one mbox file
    std::vector<std::filesystem::path> files;
    std::vector<LocalMessage> messages; // files in path order, an mbox in file order
};

// Lists the messages under `root`; `listed` hears the count every LISTING_PROGRESS_STEP
// messages. Throws LocalMailError.
inline constexpr size_t LISTING_PROGRESS_STEP = 1000;
LocalMailIndex index_local_mail(std::filesystem::path const& root, LocalMailLimits const& limits = {},
    std::function<void(size_t)> const& listed = {});

// The bytes the harvester gets for a message (envelope dropped, quoting undone,
// trailing empty lines removed, line ends as in the file). None when the file cannot
// be read any more or its content no longer matches the identifier.
std::optional<std::string> read_local_message(LocalMailIndex const& index, LocalMessage const& message);

// The identifier of a message's text without its envelope line (normalised as above).
std::string local_message_id(std::string_view message_bytes, bool mbox_quoted = false);

// A path names an mbox when it is a regular file whose first line starts "From ".
bool looks_like_mbox(std::filesystem::path const& path);

}
