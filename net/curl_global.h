#pragma once

namespace tallywick::net {

// libcurl's process-wide set-up, done once before the first handle is made.
void ensure_curl_global_init();

}
