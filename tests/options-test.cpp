// The command line by a table of options: values to their setters, faults named, the usage.
#include "case-name.h"
#include "options.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {
using Fault = common::OptionFault;
using Kind = common::OptionFault::Kind;

// A program of three options: a bounded time, a free text, and a list.
class Options : public ::testing::Test {
  protected:
    std::optional<Fault> parse(const std::vector<std::string_view> &words)
    {
        return common::parse_options(table, words);
    }

    std::chrono::seconds pause{60};
    std::string program = "default";
    std::vector<std::string> from;
    const std::vector<common::Option> table = {
        {"--pause", "SECONDS", common::bounded<std::uint32_t>(pause, 1, 10)},
        {"--program", "PATH",
         [this](std::string_view value) {
             program = value;
             return true;
         }},
        {"--from", "PREFIX",
         [this](std::string_view value) {
             from.emplace_back(value);
             return true;
         },
         true}};
};

TEST_F(Options, NoneLeaveTheDefaults)
{
    EXPECT_EQ(parse({}), std::nullopt);
    EXPECT_EQ(pause, std::chrono::seconds(60));
    EXPECT_EQ(program, "default");
}

// Each value goes to its option's setter, in the order given: a list takes each, another
// option keeps the last.
TEST_F(Options, GiveEachValueToItsSetter)
{
    EXPECT_EQ(parse({"--from", "a", "--pause", "3", "--program", "/bin/x", "--from", "b", "--pause",
                     "7"}),
              std::nullopt);
    EXPECT_EQ(pause, std::chrono::seconds(7));
    EXPECT_EQ(program, "/bin/x");
    EXPECT_EQ(from, (std::vector<std::string>{"a", "b"}));
}

struct FaultCase {
    const char *name;
    std::vector<std::string_view> words;
    Fault fault;
};

void PrintTo(const FaultCase &each, std::ostream *out)
{
    *out << each.name;
}

class OptionFaults : public Options, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OptionFaults, NameTheFirstWordNotTaken)
{
    const std::optional<Fault> fault = parse(GetParam().words);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, GetParam().fault.kind);
    EXPECT_EQ(fault->option, GetParam().fault.option);
    EXPECT_EQ(fault->value, GetParam().fault.value);
}

// A value is the word after its option, whatever it is; "--pause=3" is a word of its own,
// which names no option.
INSTANTIATE_TEST_SUITE_P(
    Words, OptionFaults,
    ::testing::Values(
        FaultCase{"Unknown", {"--nope", "1"}, {Kind::unknown, "--nope", {}}},
        FaultCase{"UnknownAlone", {"--nope"}, {Kind::unknown, "--nope", {}}},
        FaultCase{"ValueJoined", {"--pause=3"}, {Kind::unknown, "--pause=3", {}}},
        FaultCase{"ValueMissing", {"--pause"}, {Kind::no_value, "--pause", {}}},
        FaultCase{"ValueMissingLast", {"--pause", "3", "--from"}, {Kind::no_value, "--from", {}}},
        FaultCase{"OutOfBounds", {"--pause", "11"}, {Kind::refused, "--pause", "11"}},
        FaultCase{
            "OptionForValue", {"--pause", "--program"}, {Kind::refused, "--pause", "--program"}},
        FaultCase{"FirstOfTwo", {"--pause", "0", "--nope", "1"}, {Kind::refused, "--pause", "0"}}),
    case_name<FaultCase>);

TEST_F(Options, StopAtTheFirstFault)
{
    EXPECT_TRUE(parse({"--program", "/bin/x", "--nope", "1", "--pause", "3"}).has_value());
    EXPECT_EQ(program, "/bin/x");
    EXPECT_EQ(pause, std::chrono::seconds(60));
}

TEST_F(Options, UsageNamesEachOptionInOrder)
{
    EXPECT_EQ(common::usage("prog", table),
              "usage: prog [--pause SECONDS] [--program PATH] [--from PREFIX]...");
}

TEST(Arguments, AreTheWordsAfterTheProgramsName)
{
    std::array<std::string, 3> words = {"prog", "--pause", "3"};
    std::array<char *, 4> argv = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    EXPECT_EQ(common::arguments(3, argv.data()), (std::vector<std::string_view>{"--pause", "3"}));
}

} // namespace
