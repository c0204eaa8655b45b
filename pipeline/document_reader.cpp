/*
 * Builds the two forms of a model service failure: HttpStatus carries its number, while TimedOut
 * carries no status at all. Both factories go through the private constructor, which keeps kind
 * and status in step.
 */
#include "pipeline/document_reader.h"

namespace tallywick::pipeline {

RemoteServiceFailure::RemoteServiceFailure(std::string type_name, Kind kind, std::optional<int> status, std::string text)
    : core::Failure(std::move(type_name), "", "", std::move(text))
    , m_kind(kind)
    , m_status(status)
{
}

RemoteServiceFailure RemoteServiceFailure::http_status(int status, std::string type_name)
{
    return RemoteServiceFailure(std::move(type_name), Kind::HttpStatus, status,
        "model service answered HTTP " + std::to_string(status));
}

RemoteServiceFailure RemoteServiceFailure::timed_out(std::string type_name)
{
    return RemoteServiceFailure(std::move(type_name), Kind::TimedOut, std::nullopt, "model service request timed out");
}

}
