/*
 * Runs curl_global_init once, however many threads call; if it throws, call_once lets the next
 * caller try again.
 */
#include "net/curl_global.h"

#include "core/failure.h"

#include <curl/curl.h>

#include <mutex>

namespace tallywick::net {

void ensure_curl_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw core::Failure("CurlUnavailableError", "", "", "libcurl could not be initialised");
    });
}

}
