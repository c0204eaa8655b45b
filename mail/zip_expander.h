#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reads zip archives that arrived by mail, from memory, without trusting anything the
// archive says about itself: sizes are counted while inflating and reading stops at
// the first byte over a bound, so a hostile archive can cost neither memory nor disk
// beyond the limits below.
namespace tallywick::mail {

struct ZipLimits {
    // Archives inside archives: a direct attachment is depth 1; a zip deeper than this
    // is not opened (its container is retained instead).
    int max_depth { 3 };
    // Entries in one archive's central directory.
    size_t max_members { 500 };
    // Members read from all of one message's archives together: nested archives of
    // empty members would otherwise multiply past every byte bound.
    size_t max_message_members { 1000 };
    // Inflated bytes of one member.
    std::int64_t max_member_bytes { std::int64_t(50) << 20 };
    // Inflated bytes of all members read from one message's archives together.
    std::int64_t max_message_bytes { std::int64_t(200) << 20 };
};

// Why an archive could not be read to its end.
enum class ZipFailure {
    None,
    NotAnArchive,     // not a readable zip (damaged, truncated, not a zip at all)
    TooManyMembers,   // in the archive, or in the message's archives together
    MemberTooLarge,   // a member inflated beyond max_member_bytes
    MessageBudget,    // the message's archives inflated beyond max_message_bytes
    Encrypted,
    UnsupportedMethod,
    ReadError,        // inflating failed or the data did not match its checksum
};

std::string_view zip_failure_name(ZipFailure failure);

struct ZipMember {
    std::string name;      // the full name inside the archive, as UTF-8
    std::string base_name; // the part after the last "/" or "\"
    std::string bytes;     // inflated content
};

struct ZipExpansion {
    // Members read before a failure stay here, in archive order.
    std::vector<ZipMember> members;
    ZipFailure failure { ZipFailure::None };
    bool ok() const { return failure == ZipFailure::None; }
};

// What one message's archives have used so far (shared by all its archives).
struct ZipBudget {
    std::int64_t inflated_bytes { 0 };
    size_t members { 0 };
};

// Member names are UTF-8 when flagged so or valid as UTF-8, else GB18030 (the
// encoding Chinese archivers write without saying so).
std::string decode_zip_member_name(std::string_view raw_name, bool utf8_flagged);

// Reads the archive's members in archive order; `wanted` chooses by decoded full name
// which members are inflated (others cost nothing). Directories are skipped.
// Never throws for hostile input.
ZipExpansion expand_zip(std::string_view archive, std::function<bool(std::string_view name)> const& wanted,
    ZipLimits const& limits, ZipBudget& budget);

}
