#include "fuzz/fuzz_entries.h"
#include "mail/zip_expander.h"

#include <string_view>

namespace tallywick::fuzz {

// One attached archive expanded as harvesting does it, under small limits so that a
// hostile archive reaches them within a fuzzer's run; a member's name decides whether
// it is read, as the harvester's choice by extension does.
int zip_expansion(std::uint8_t const* data, std::size_t size)
{
    std::string_view archive { reinterpret_cast<char const*>(data), size };
    mail::ZipLimits limits;
    limits.max_members = 64;
    limits.max_message_members = 128;
    limits.max_member_bytes = 1 << 20;
    limits.max_message_bytes = 4 << 20;
    mail::ZipBudget budget;
    auto wanted = [](std::string_view name) { return name.size() % 2 == 0 || name.ends_with(".zip"); };
    mail::ZipExpansion expansion = mail::expand_zip(archive, wanted, limits, budget);
    // The bounds hold whatever the archive says of itself.
    if (expansion.members.size() > limits.max_members || budget.inflated_bytes > limits.max_message_bytes)
        __builtin_trap();
    for (mail::ZipMember const& member : expansion.members) {
        if (static_cast<std::int64_t>(member.bytes.size()) > limits.max_member_bytes)
            __builtin_trap();
        // Nested archives are read against the same message budget.
        if (member.base_name.ends_with(".zip"))
            mail::expand_zip(member.bytes, wanted, limits, budget);
    }
    mail::zip_failure_name(expansion.failure);
    return 0;
}

}
