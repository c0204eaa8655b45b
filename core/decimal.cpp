#include "core/decimal.h"

#include "core/failure.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <limits>

namespace tallywick::core {

namespace {

using BigInt = boost::multiprecision::cpp_int;

BigInt to_big(std::string const& digits)
{
    return BigInt(digits);
}

std::string to_digits(BigInt const& magnitude)
{
    return magnitude.str();
}

BigInt pow10(std::int64_t n)
{
    BigInt result = 1;
    BigInt base = 10;
    while (n > 0) {
        if (n & 1)
            result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}

int checked_exponent(std::int64_t exponent)
{
    if (exponent > std::numeric_limits<int>::max() || exponent < std::numeric_limits<int>::min())
        throw Failure("DecimalOverflow", "", "", "decimal exponent out of range");
    return static_cast<int>(exponent);
}

std::string strip_leading_zeros(std::string_view digits)
{
    auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos)
        return "0";
    return std::string(digits.substr(first));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Signed coefficient scaled to the given (smaller or equal) exponent.
BigInt signed_at(bool negative, std::string const& digits, int exponent, int target)
{
    BigInt value = to_big(digits);
    if (exponent > target)
        value *= pow10(static_cast<std::int64_t>(exponent) - target);
    return negative ? BigInt(-value) : value;
}

// Whether a truncated magnitude quotient must grow by one, given the remainder.
bool rounds_up(BigInt const& quotient, BigInt const& remainder, BigInt const& divisor, bool negative, Rounding mode)
{
    if (remainder == 0)
        return false;
    int half = BigInt(remainder * 2).compare(divisor); // <0 below half, 0 exactly half
    switch (mode) {
    case Rounding::HalfEven:
        return half > 0 || (half == 0 && (quotient & 1) != 0);
    case Rounding::HalfUp:
        return half >= 0;
    case Rounding::Down:
        return false;
    case Rounding::Up:
        return true;
    case Rounding::Floor:
        return negative;
    case Rounding::Ceiling:
        return !negative;
    }
    return false;
}

}

Decimal::Decimal(std::int64_t value)
    : m_negative(value < 0)
{
    // Negate through unsigned so INT64_MIN works.
    std::uint64_t magnitude = value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    m_digits = std::to_string(magnitude);
}

Decimal::Decimal(bool negative, std::string digits, int exponent)
    : m_negative(negative)
    , m_digits(std::move(digits))
    , m_exponent(exponent)
{
}

std::optional<Decimal> Decimal::parse(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    size_t integer_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        digits.push_back(text[i++]);
        ++integer_digits;
    }
    size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            digits.push_back(text[i++]);
            ++fraction_digits;
        }
    }
    if (integer_digits + fraction_digits == 0)
        return std::nullopt;
    std::int64_t written_exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        size_t start = i;
        while (i < text.size() && is_digit(text[i])) {
            if (written_exponent <= max_parse_exponent)
                written_exponent = written_exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == start)
            return std::nullopt;
        if (written_exponent > max_parse_exponent)
            return std::nullopt;
        if (exponent_negative)
            written_exponent = -written_exponent;
    }
    if (i != text.size())
        return std::nullopt;
    std::int64_t exponent = written_exponent - static_cast<std::int64_t>(fraction_digits);
    return Decimal(negative, strip_leading_zeros(digits), checked_exponent(exponent));
}

std::string Decimal::to_string() const
{
    std::string out;
    if (m_negative)
        out.push_back('-');
    if (m_exponent >= 0) {
        out += m_digits;
        if (m_digits != "0")
            out.append(static_cast<size_t>(m_exponent), '0');
        return out;
    }
    auto places = static_cast<size_t>(-static_cast<std::int64_t>(m_exponent));
    if (m_digits.size() > places) {
        out.append(m_digits, 0, m_digits.size() - places);
        out.push_back('.');
        out.append(m_digits, m_digits.size() - places, std::string::npos);
    } else {
        out += "0.";
        out.append(places - m_digits.size(), '0');
        out += m_digits;
    }
    return out;
}

Decimal Decimal::operator-() const
{
    return Decimal(!m_negative, m_digits, m_exponent);
}

Decimal Decimal::abs() const
{
    return Decimal(false, m_digits, m_exponent);
}

Decimal operator+(Decimal const& a, Decimal const& b)
{
    int exponent = std::min(a.m_exponent, b.m_exponent);
    BigInt sum = signed_at(a.m_negative, a.m_digits, a.m_exponent, exponent)
        + signed_at(b.m_negative, b.m_digits, b.m_exponent, exponent);
    // A zero sum is negative only when both operands were negative (as IEEE and
    // general decimal arithmetic define it for round-half-even).
    bool negative = sum < 0 || (sum == 0 && a.m_negative && b.m_negative);
    BigInt magnitude = sum < 0 ? BigInt(-sum) : sum;
    return Decimal(negative, to_digits(magnitude), exponent);
}

Decimal operator-(Decimal const& a, Decimal const& b)
{
    return a + (-b);
}

Decimal operator*(Decimal const& a, Decimal const& b)
{
    BigInt product = to_big(a.m_digits) * to_big(b.m_digits);
    int exponent = checked_exponent(static_cast<std::int64_t>(a.m_exponent) + b.m_exponent);
    return Decimal(a.m_negative != b.m_negative, to_digits(product), exponent);
}

Decimal Decimal::rounded(int places, Rounding mode) const
{
    int target = checked_exponent(-static_cast<std::int64_t>(places));
    if (target <= m_exponent) {
        // Only padding with zeros: exact.
        BigInt value = to_big(m_digits) * pow10(static_cast<std::int64_t>(m_exponent) - target);
        return Decimal(m_negative, to_digits(value), target);
    }
    BigInt divisor = pow10(static_cast<std::int64_t>(target) - m_exponent);
    BigInt magnitude = to_big(m_digits);
    BigInt quotient = magnitude / divisor;
    BigInt remainder = magnitude % divisor;
    bool increment = rounds_up(quotient, remainder, divisor, m_negative, mode);
    if (increment)
        quotient += 1;
    return Decimal(m_negative, to_digits(quotient), target);
}

Decimal Decimal::divide(Decimal const& a, Decimal const& b, int places, Rounding mode)
{
    if (b.is_zero())
        throw InvalidArgument("decimal division by zero");
    // The result's coefficient is ca * 10^(ea - eb - target) / cb, rounded on the
    // exact remainder.
    std::int64_t target = -static_cast<std::int64_t>(places);
    std::int64_t shift = static_cast<std::int64_t>(a.m_exponent) - b.m_exponent - target;
    BigInt numerator = to_big(a.m_digits);
    BigInt denominator = to_big(b.m_digits);
    if (shift >= 0)
        numerator *= pow10(shift);
    else
        denominator *= pow10(-shift);
    BigInt quotient = numerator / denominator;
    BigInt remainder = numerator % denominator;
    bool negative = a.m_negative != b.m_negative;
    bool increment = rounds_up(quotient, remainder, denominator, negative, mode);
    if (increment)
        quotient += 1;
    return Decimal(negative, to_digits(quotient), checked_exponent(target));
}

Decimal Decimal::normalized() const
{
    if (is_zero())
        return Decimal(m_negative, "0", 0);
    auto last = m_digits.find_last_not_of('0');
    size_t trailing = m_digits.size() - 1 - last;
    return Decimal(m_negative, m_digits.substr(0, last + 1),
        checked_exponent(static_cast<std::int64_t>(m_exponent) + static_cast<std::int64_t>(trailing)));
}

std::strong_ordering operator<=>(Decimal const& a, Decimal const& b)
{
    int sa = a.sign();
    int sb = b.sign();
    if (sa != sb)
        return sa <=> sb;
    if (sa == 0)
        return std::strong_ordering::equal;
    int exponent = std::min(a.m_exponent, b.m_exponent);
    BigInt va = signed_at(a.m_negative, a.m_digits, a.m_exponent, exponent);
    BigInt vb = signed_at(b.m_negative, b.m_digits, b.m_exponent, exponent);
    int c = va.compare(vb);
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

bool operator==(Decimal const& a, Decimal const& b)
{
    return (a <=> b) == std::strong_ordering::equal;
}

}
