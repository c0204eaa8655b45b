/*
 * Checks Decimal through tables of literal text: a value is parsed, put through one operation, and
 * compared as formatted text. Text is compared because it also shows the scale, which numeric
 * equality ignores: 1.0 equals 1.00 yet prints differently. Each table row is one case, and the
 * streamed message names the input, so a failing row can be found without a debugger.
 */
#include "core/decimal.h"
#include "core/failure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tallywick::core::Decimal;
using tallywick::core::Rounding;

namespace {

// Turns a literal into a Decimal for the tests that are not about parsing. A mistyped literal
// throws with its text, because reading an empty result would be undefined behaviour; the test
// then fails with a clear cause.
Decimal dec(char const* text)
{
    auto value = Decimal::parse(text);
    if (!value)
        throw std::runtime_error(std::string("test literal does not parse: ") + text);
    return *value;
}

}

TEST(Decimal, ParsesOrdinaryNotationAndFormatsPlainKeepingScale)
{
    struct Case {
        char const* input;
        char const* formatted; // nullptr: must not parse
    };
    // The limit that 1e20 passes and 1e21 fails is on the written exponent, not on the digit
    // count: the row with 29 integer digits and no exponent parses and keeps them all. A sign or a
    // point without any digit is refused, while a digit on just one side of the point is enough.
    // Blanks are not trimmed.
    Case const cases[] = {
        { "145.00", "145.00" },
        { "1E+2", "100" },
        { "1e2", "100" },
        { "1.5E1", "15" },
        { "1.50E-1", "0.150" },
        { "-0.5", "-0.5" },
        { "+7", "7" },
        { ".5", "0.5" },
        { "5.", "5" },
        { "007.10", "7.10" },
        { "0.000", "0.000" },
        { "-0.00", "-0.00" },
        { "12345678901234567890123456789.01", "12345678901234567890123456789.01" },
        { "1e20", "100000000000000000000" },
        { "1e-20", "0.00000000000000000001" },
        { "1e21", nullptr },
        { "1e-21", nullptr },
        { "1e999999999999999999999", nullptr },
        { "", nullptr },
        { ".", nullptr },
        { "-", nullptr },
        { "1e", nullptr },
        { "1e+", nullptr },
        { "1,000", nullptr },
        { " 1", nullptr },
        { "1 ", nullptr },
        { "NaN", nullptr },
        { "Infinity", nullptr },
        { "inf", nullptr },
        { "0x10", nullptr },
        { "1.2.3", nullptr },
        { "--1", nullptr },
    };
    for (auto const& c : cases) {
        auto parsed = Decimal::parse(c.input);
        // A null expectation means the input must be refused. The loop moves on here because there
        // is no value to format.
        if (!c.formatted) {
            EXPECT_FALSE(parsed.has_value()) << c.input;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed->to_string(), c.formatted) << c.input;
    }
}

TEST(Decimal, ArithmeticIsExactAndKeepsTheFinerScale)
{
    struct Case {
        char const* a;
        char op;
        char const* b;
        char const* result;
    };
    // Sums and differences take the finer scale of the two operands, so 12.00 - 20.5 gives -8.50.
    // Products add the scales: 0.1 * 0.1 has one and one decimals and gives 0.01, and -2.5 * 4
    // keeps its one decimal as -10.0. The last row carries through 22 digits, more than a 64-bit
    // integer can hold.
    Case const cases[] = {
        { "0.1", '+', "0.2", "0.3" },        // the classic float failure
        { "1.50", '+', "2", "3.50" },
        { "100.00", '-', "100.00", "0.00" },
        { "12.00", '-', "20.5", "-8.50" },
        { "-1", '-', "-1", "0" },
        { "1.10", '*', "3", "3.30" },
        { "0.1", '*', "0.1", "0.01" },
        { "-2.5", '*', "4", "-10.0" },
        { "1E+2", '+', "0.01", "100.01" },
        { "99999999999999999999.99", '+', "0.01", "100000000000000000000.00" },
    };
    for (auto const& c : cases) {
        Decimal a = dec(c.a);
        Decimal b = dec(c.b);
        // Any operator other than '+' and '-' is taken as multiplication, so a new operator in the
        // table needs its own branch here.
        Decimal r = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
        EXPECT_EQ(r.to_string(), c.result) << c.a << ' ' << c.op << ' ' << c.b;
    }
}

TEST(Decimal, ComparisonIsNumericIgnoringScaleAndZeroSign)
{
    EXPECT_EQ(dec("1.0"), dec("1.00"));
    EXPECT_EQ(dec("-0.00"), dec("0"));
    EXPECT_EQ(dec("1E+2"), Decimal(100));
    EXPECT_LT(dec("-12.00"), dec("-11.99"));
    EXPECT_LT(dec("0.001"), dec("0.01"));
    EXPECT_GT(dec("100"), dec("99.999"));
    EXPECT_GT(dec("0.01"), Decimal(0));
    EXPECT_LT(dec("-0.01"), Decimal(0));
    // Equality treats 1.0 and 1.00 as the same number; same_representation is the stricter test
    // that also tells their scales apart.
    EXPECT_FALSE(dec("1.0").same_representation(dec("1.00")));
    EXPECT_TRUE(dec("1.00").same_representation(dec("1.00")));
    // The magnitude of INT64_MIN is one more than INT64_MAX, so a conversion that simply negated
    // the value would overflow.
    EXPECT_EQ(Decimal(INT64_MIN).to_string(), "-9223372036854775808");
}

TEST(Decimal, RoundingModesOnTiesAndNonTies)
{
    struct Case {
        char const* input;
        int places;
        Rounding mode;
        char const* result;
    };
    // 2.345 lies exactly between 2.34 and 2.35, and HalfEven picks the even last digit, 4;
    // 2.3450001 is past the tie and goes up. Floor and Ceiling follow the sign, whereas Up and
    // Down work on the magnitude. Negative places round left of the point: 1250 at -2 is 12.5
    // hundreds, which ties to 12 and prints as 1200. Asking for more places than the value has
    // pads with zeros.
    Case const cases[] = {
        { "2.345", 2, Rounding::HalfEven, "2.34" },
        { "2.355", 2, Rounding::HalfEven, "2.36" },
        { "2.3450001", 2, Rounding::HalfEven, "2.35" },
        { "-2.345", 2, Rounding::HalfEven, "-2.34" },
        { "2.345", 2, Rounding::HalfUp, "2.35" },
        { "-2.345", 2, Rounding::HalfUp, "-2.35" },
        { "2.349", 2, Rounding::Down, "2.34" },
        { "2.341", 2, Rounding::Up, "2.35" },
        { "-2.341", 2, Rounding::Floor, "-2.35" },
        { "-2.349", 2, Rounding::Ceiling, "-2.34" },
        { "12.5", 2, Rounding::HalfEven, "12.50" },
        { "0.5", 0, Rounding::HalfEven, "0" },
        { "1.5", 0, Rounding::HalfEven, "2" },
        { "9.995", 2, Rounding::HalfUp, "10.00" },
        { "1250", -2, Rounding::HalfEven, "1200" },
        { "1E+2", 2, Rounding::HalfEven, "100.00" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dec(c.input).rounded(c.places, c.mode).to_string(), c.result) << c.input << " @" << c.places;
}

TEST(Decimal, NormalizedDropsTrailingZerosButKeepsValue)
{
    EXPECT_EQ(dec("145.00").normalized().to_string(), "145");
    EXPECT_EQ(dec("1.2300").normalized().to_string(), "1.23");
    // Trailing zeros of an integer move into the exponent, so 100 is held as 1 with exponent 2,
    // yet it still prints in plain notation.
    EXPECT_EQ(dec("100").normalized().exponent(), 2);
    EXPECT_EQ(dec("100").normalized().to_string(), "100");
    EXPECT_EQ(dec("0.000").normalized().to_string(), "0");
}

TEST(Decimal, DivisionRoundsOnTheExactRemainder)
{
    struct Case {
        char const* a;
        char const* b;
        int places;
        Rounding mode;
        char const* result;
    };
    // The rounding must look at the whole remainder, not at a few extra digits. 0.001 / 1000 is
    // 0.000001, which has only zeros in the first places after the cut, but Up must still give
    // 0.01. For -2 / 3, Floor goes away from zero to -0.67 and Down stops at -0.66.
    Case const cases[] = {
        { "80", "32", 0, Rounding::HalfEven, "2" },   // 2.5: ties to the even neighbour
        { "120", "32", 0, Rounding::HalfEven, "4" },  // 3.75
        { "40", "16", 0, Rounding::HalfEven, "2" },   // 2.5
        { "56", "16", 0, Rounding::HalfEven, "4" },   // 3.5
        { "56", "16", 0, Rounding::HalfUp, "4" },
        { "40", "16", 0, Rounding::HalfUp, "3" },
        { "1", "3", 2, Rounding::HalfEven, "0.33" },
        { "2", "3", 2, Rounding::HalfEven, "0.67" },
        { "-2", "3", 2, Rounding::Floor, "-0.67" },
        { "-2", "3", 2, Rounding::Down, "-0.66" },
        { "100.00", "0.25", 2, Rounding::HalfEven, "400.00" },
        { "1E+2", "8", 1, Rounding::HalfEven, "12.5" },
        { "0.001", "1000", 2, Rounding::Up, "0.01" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(Decimal::divide(dec(c.a), dec(c.b), c.places, c.mode).to_string(), c.result) << c.a << " / " << c.b;
    // A zero divisor is refused whatever its scale, here 0.00.
    EXPECT_THROW(Decimal::divide(dec("1"), dec("0.00"), 2), tallywick::core::InvalidArgument);
}
