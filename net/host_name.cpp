/*
 * Brings a host name into one canonical ASCII form, so that different spellings of a host compare
 * equal, and throws HostNameError when it cannot.
 */
#include "net/host_name.h"

#include <idna.h>

#include <cstdlib>
#include <memory>

namespace tallywick::net {

static std::string_view trim_trailing_dots(std::string_view text)
{
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

std::string canonical_host_name(std::string_view host)
{
    std::string_view trimmed = trim_trailing_dots(host);
    if (trimmed.empty())
        throw HostNameError("hostname is empty");
    // The conversion reads a C string and would stop at the NUL, silently turning the host into a
    // shorter one.
    if (trimmed.find('\0') != std::string_view::npos)
        throw HostNameError("hostname contains a NUL character");

    std::string input(trimmed);
    char* output = nullptr;
    int rc = idna_to_ascii_8z(input.c_str(), &output, 0);
    std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
    if (rc != IDNA_SUCCESS || !output)
        throw HostNameError(std::string("IDNA conversion failed: ") + idna_strerror(static_cast<Idna_rc>(rc)));

    // Trimmed again because IDNA also accepts other dot characters, such as U+3002, and writes
    // them as plain dots.
    std::string ascii(trim_trailing_dots(output));
    for (auto& c : ascii) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii.empty())
        throw HostNameError("hostname is empty");
    return ascii;
}

}
