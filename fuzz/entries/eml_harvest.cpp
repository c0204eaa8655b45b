#include "fuzz/entries/scratch_folder.h"
#include "fuzz/fuzz_entries.h"
#include "mail/eml_harvest_command.h"

#include <sstream>
#include <string>
#include <vector>

namespace tallywick::fuzz {

// One message file harvested as `tallywick-cli harvest-eml OUT FILE` does it: the walk,
// archives, decisions and staging; what it staged and logged is removed afterwards.
int eml_harvest(std::uint8_t const* data, std::size_t size)
{
    std::filesystem::path const input
        = write_scratch_file("message.eml", std::string_view { reinterpret_cast<char const*>(data), size });
    std::filesystem::path const output = scratch_folder() / "harvest";
    std::vector<std::string> const arguments { output.string(), input.string() };
    std::ostringstream out;
    std::ostringstream err;
    int status = mail::harvest_eml_command(arguments, out, err);
    std::filesystem::remove_all(output);
    // The file was written just before: only a harvesting fault gives another status.
    if (status != 0)
        __builtin_trap();
    return 0;
}

}
