/*
 * Turns a double into text by letting std::to_chars pick the shortest round-trip digits in
 * scientific form, then splitting off sign, digits and exponent and laying them out again in fixed
 * or scientific notation.
 */
#include "core/python_repr.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace tallywick::core {

std::string python_float_repr(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    // from_chars accepts a minus sign but no plus, hence the removal above; "e+03" gives 3.
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (exponent >= -4 && exponent < 16) {
        int point = exponent + 1; // digits before the decimal point
        if (point <= 0) {
            // 0.00012 has digits 12 and exponent -4, so point is -3 and three zeros follow "0.".
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            // 1e15 has the single digit 1 and point 16, so 15 zeros are added before ".0"; zero
            // also lands here and gives "0.0".
            out += digits;
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // 1234.5 has digits 12345 and point 4, so it splits into 1234 and 5.
            out.append(digits, 0, static_cast<size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(point), std::string::npos);
        }
        return out;
    }
    out.push_back(digits.front());
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    char exponent_buffer[16];
    std::snprintf(exponent_buffer, sizeof exponent_buffer, "e%c%02d", exponent < 0 ? '-' : '+',
        exponent < 0 ? -exponent : exponent);
    out += exponent_buffer;
    return out;
}

}
