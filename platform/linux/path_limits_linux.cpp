/*
 * Sets no bound on whole paths: the answer is nullopt.
 */
#include "platform/path_limits.h"

namespace tallywick::platform {

std::optional<std::size_t> max_path_chars()
{
    return std::nullopt;
}

}
