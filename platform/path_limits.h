#pragma once

#include <cstddef>
#include <optional>

namespace tallywick::platform {

// The longest full path, in characters, that the system's file functions accept for a
// file we create; none where only the per-name limit of the file system applies.
// Windows' classic limit is 259 characters; Linux has no such bound that a save
// folder would come near.
std::optional<std::size_t> max_path_chars();

}
