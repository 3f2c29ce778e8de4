// Numbers within bounds: what a whole number and a fraction take, and what they refuse.
#include "bounded-number.h"
#include "case-name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

template <typename Number> struct NumberCase {
    const char *name;
    std::string_view text;
    std::optional<Number> value; // nothing: refused
};

template <typename Number> void PrintTo(const NumberCase<Number> &each, std::ostream *out)
{
    *out << each.name;
}

// From 1 to 1000000, as the programs' counts and times are bounded.
using WholeCase = NumberCase<std::uint32_t>;
class WholeNumbers : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeNumbers, TakeDigitsWithinTheBounds)
{
    EXPECT_EQ(common::bounded_number<std::uint32_t>(GetParam().text, 1, 1000000), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WholeNumbers,
    ::testing::Values(WholeCase{"Least", "1", 1}, WholeCase{"Most", "1000000", 1000000},
                      WholeCase{"LeadingZeros", "007", 7}, WholeCase{"BelowLeast", "0", {}},
                      WholeCase{"AboveMost", "1000001", {}},
                      WholeCase{"PastTheType", "4294967297", {}}, WholeCase{"Empty", "", {}},
                      WholeCase{"Plus", "+5", {}}, WholeCase{"Minus", "-5", {}},
                      WholeCase{"BlankBefore", " 5", {}}, WholeCase{"BlankAfter", "5 ", {}},
                      WholeCase{"TrailingLetter", "5s", {}}, WholeCase{"Fraction", "5.5", {}},
                      WholeCase{"Hexadecimal", "0x10", {}}),
    case_name<WholeCase>);

// From 1 to 1000000 seconds, a fraction allowed, as the kiosk's pause is.
using FractionCase = NumberCase<double>;
class Fractions : public ::testing::TestWithParam<FractionCase> {};

TEST_P(Fractions, TakeDecimalsWithinTheBounds)
{
    EXPECT_EQ(common::bounded_number<double>(GetParam().text, 1, 1000000), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Fractions,
    ::testing::Values(FractionCase{"Least", "1", 1.0}, FractionCase{"Fraction", "1.5", 1.5},
                      FractionCase{"Exponent", "1e3", 1000.0},
                      FractionCase{"Most", "1000000", 1000000.0},
                      FractionCase{"BelowLeast", "0.999", {}},
                      FractionCase{"AboveMost", "1000000.5", {}}, FractionCase{"Minus", "-5", {}},
                      FractionCase{"NotANumber", "nan", {}}, FractionCase{"Infinity", "inf", {}},
                      FractionCase{"Empty", "", {}}, FractionCase{"TrailingLetter", "2s", {}}),
    case_name<FractionCase>);

// A bound of 0 takes 0 itself but not a negative zero, which a fraction may be written as.
TEST(BoundedNumber, ZeroIsTakenOnlyWithoutSign)
{
    EXPECT_EQ(common::bounded_number<double>("0", 0, 1), 0.0);
    EXPECT_EQ(common::bounded_number<double>("-0", 0, 1), std::nullopt);
}

// The whole range of the type, as a port or a journal's inode takes it: its largest value,
// and not one more.
TEST(BoundedNumber, TakesTheTypesWholeRange)
{
    constexpr auto largest_port = std::numeric_limits<std::uint16_t>::max();
    EXPECT_EQ(common::bounded_number<std::uint16_t>("65535", 0, largest_port), largest_port);
    EXPECT_EQ(common::bounded_number<std::uint16_t>("65536", 0, largest_port), std::nullopt);
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(common::bounded_number<std::uint64_t>("18446744073709551615", 0, largest), largest);
    EXPECT_EQ(common::bounded_number<std::uint64_t>("18446744073709551616", 0, largest),
              std::nullopt);
}

} // namespace
