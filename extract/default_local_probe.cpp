/*
 * Adapts probe_local_only to the LocalProbe type through a lambda that captures nothing.
 */
#include "extract/default_local_probe.h"

namespace tallywick::extract {

LocalProbe default_local_probe()
{
    return [](std::filesystem::path const& document, ProbeContext const& context) {
        return probe_local_only(document, context);
    };
}

}
