#include "net/request_encoding.h"

#include "core/ascii.h"

namespace tallywick::net {

// Characters that may stand in a URL as they are; everything else (blanks, controls,
// non-ASCII, quotes, braces...) is percent-encoded before libcurl sees the URL. An
// existing escape stays; a stray "%" is encoded.
std::string encode_request_url(std::string_view url)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || allowed.find(static_cast<char>(c)) != std::string_view::npos;
        if (c == '%' && i + 2 < url.size() && core::hex_digit_value(url[i + 1]) >= 0 && core::hex_digit_value(url[i + 2]) >= 0)
            plain = true;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Form encoding of one name or value: unreserved characters stay, a blank becomes "+".
std::string form_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string form_encode(std::vector<std::pair<std::string, std::string>> const& fields)
{
    std::string out;
    for (auto const& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += form_encode(name) + "=" + form_encode(value);
    }
    return out;
}

}
