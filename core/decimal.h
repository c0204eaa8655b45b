#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::core {

enum class Rounding {
    HalfEven, // ties to the even neighbour (banker's rounding)
    HalfUp,   // ties away from zero
    Down,     // toward zero
    Up,       // away from zero
    Floor,    // toward negative infinity
    Ceiling,  // toward positive infinity
};

// Exact decimal number: sign, arbitrary-precision coefficient and a base-10 exponent,
// value = (-1)^sign * coefficient * 10^exponent. The exponent is kept as written, so
// 145.00 stays 145.00 (scale 2) and 1E+2 stays an integer hundred. Money never passes
// through a binary float.
//
// The coefficient is stored as its decimal digits; arithmetic runs on an
// arbitrary-precision integer inside decimal.cpp, so this header stays light.
class Decimal {
public:
    // Exponents written beyond this are refused by parse(): a hostile "1e999999999"
    // would otherwise become a billion-digit string when formatted.
    static constexpr int max_parse_exponent = 20;

    Decimal() = default; // zero, exponent 0
    Decimal(std::int64_t value);

    // Ordinary notation only: optional sign, digits with an optional fraction (at
    // least one digit overall), optional exponent "e"/"E" with optional sign. No
    // blanks, no NaN or infinities, no grouping. None for anything else, and for an
    // exponent whose magnitude exceeds max_parse_exponent.
    static std::optional<Decimal> parse(std::string_view text);

    // Plain fixed-point text without exponent that keeps the number's own scale:
    // "145.00", "-0.5", "100" for 1E+2. A negative zero keeps its sign ("-0.00").
    std::string to_string() const;

    bool is_zero() const { return m_digits == "0"; }
    bool is_negative() const { return m_negative && !is_zero(); }
    bool is_signed() const { return m_negative; } // also true for -0
    int sign() const { return is_zero() ? 0 : (m_negative ? -1 : 1); }
    int exponent() const { return m_exponent; }
    // Digits after the decimal point as formatted (0 for exponents >= 0).
    int scale() const { return m_exponent < 0 ? -m_exponent : 0; }
    std::string const& coefficient_digits() const { return m_digits; }

    Decimal operator-() const;
    Decimal abs() const;
    // Results take the smaller exponent of the operands (as decimal arithmetic does),
    // so 1.50 + 2 is 3.50; a product's exponent is the sum of both.
    friend Decimal operator+(Decimal const& a, Decimal const& b);
    friend Decimal operator-(Decimal const& a, Decimal const& b);
    friend Decimal operator*(Decimal const& a, Decimal const& b);
    Decimal& operator+=(Decimal const& other) { return *this = *this + other; }
    Decimal& operator-=(Decimal const& other) { return *this = *this - other; }
    Decimal& operator*=(Decimal const& other) { return *this = *this * other; }

    // Rounds to `places` digits after the point (negative places round to tens,
    // hundreds, ...). The result's exponent is exactly -places, so 12.5 quantized to
    // 2 is 12.50.
    Decimal rounded(int places, Rounding mode = Rounding::HalfEven) const;

    // a / b rounded to `places` digits after the point (e.g. a ratio rounded to an
    // integer with places 0, ties to the even neighbour). Throws core::InvalidArgument
    // for a zero divisor.
    static Decimal divide(Decimal const& a, Decimal const& b, int places, Rounding mode = Rounding::HalfEven);

    // Trailing zeros of the coefficient removed (145.00 -> 145, 100 -> 1E+2 as value).
    Decimal normalized() const;

    // Numeric comparison: 1.0 == 1.00, -0 == 0.
    friend bool operator==(Decimal const& a, Decimal const& b);
    friend std::strong_ordering operator<=>(Decimal const& a, Decimal const& b);

    // Same digits, exponent and sign: 1.0 and 1.00 differ here.
    bool same_representation(Decimal const& other) const
    {
        return m_negative == other.m_negative && m_exponent == other.m_exponent && m_digits == other.m_digits;
    }

private:
    Decimal(bool negative, std::string digits, int exponent);

    bool m_negative { false };
    std::string m_digits { "0" }; // no leading zeros; "0" for zero
    int m_exponent { 0 };
};

}
