#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace tallywick::extract {

// What one attempt of a model request left behind: no request or response data.
struct GlmAttemptTrace {
    std::string profile; // alias
    std::string model;
    int attempt { 1 }; // 1-based
    std::optional<int> http_status;
    std::optional<long long> business_code;
    std::string outcome; // "success" or the error reason
    double elapsed_ms { 0.0 }; // rounded to one decimal
    int current_limit { 0 };   // the profile's limit after the attempt, before its success counts

    // {profile, model, attempt, http_status, business_code, outcome, elapsed_ms,
    // current_limit}, absent values as null.
    core::Json to_json() const;
};

}
