/*
 * Writes one attempt's trace as a flat JSON object; a missing HTTP status or business code becomes
 * null, so that the set of keys stays the same.
 */
#include "extract/glm_trace.h"

namespace tallywick::extract {

core::Json GlmAttemptTrace::to_json() const
{
    core::Json out = core::Json::object();
    out["profile"] = profile;
    out["model"] = model;
    out["attempt"] = attempt;
    out["http_status"] = http_status ? core::Json(*http_status) : core::Json(nullptr);
    out["business_code"] = business_code ? core::Json(*business_code) : core::Json(nullptr);
    out["outcome"] = outcome;
    out["elapsed_ms"] = elapsed_ms;
    out["current_limit"] = current_limit;
    return out;
}

}
