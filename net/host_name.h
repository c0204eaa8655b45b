#pragma once

#include "core/failure.h"

#include <string>
#include <string_view>

namespace tallywick::net {

// A host that cannot be put in canonical form.
class HostNameError : public core::Failure {
public:
    explicit HostNameError(std::string text)
        : core::Failure("HostNameError", "", "", std::move(text))
    {
    }
};

// Canonical host name: trailing dots removed, IDNA 2003 ToASCII per label (libidn,
// unassigned code points refused, no STD3 rules), lower case. Throws HostNameError
// with "hostname is empty" or the IDNA library's error text.
std::string canonical_host_name(std::string_view host);

}
