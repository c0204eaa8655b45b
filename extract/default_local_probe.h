#pragma once

#include "extract/invoice_extractor.h"

namespace tallywick::extract {

// The extractor's local probe bound to probe_local_only. Kept apart from the
// extractor so that code which never runs local parsers does not link the probe.
LocalProbe default_local_probe();

}
