#include "fuzz/fuzz_entries.h"
#include "mail/html_body.h"

#include <string_view>

namespace tallywick::fuzz {

// An HTML mail part read for its text and links, with the default limits and with a
// small nesting bound (so the flattening path is reached by short inputs too).
int html_body(std::uint8_t const* data, std::size_t size)
{
    std::string_view html { reinterpret_cast<char const*>(data), size };
    mail::parse_html_body(html);
    mail::HtmlLimits small;
    small.max_bytes = 4096;
    small.max_depth = 8;
    mail::HtmlBody body = mail::parse_html_body(html, small);
    if (body.parsed_bytes > small.max_bytes)
        __builtin_trap();
    return 0;
}

}
