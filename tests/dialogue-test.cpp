// The built program end to end: answers on a pipe in, exact bytes and exit status out.
#include "case-name.h"
#include "child-process.h"
#include "expected-output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace std::chrono_literals;
using expected::complaint;
using expected::engineering_prompt;
using expected::invalid;
using expected::science_prompt;

std::string complaints(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += complaint;
    }
    return text;
}

struct DialogueCase {
    const char *name;
    std::string input;
    std::string after_school_prompt; // what follows the banner and the school prompt
};

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, WritesExactlyTheAnswerAndSucceeds)
{
    const Outcome run = run_program(GetParam().input);
    EXPECT_EQ(run.out, expected::banner + expected::school_prompt + GetParam().after_school_prompt);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    AnswerStreams, Dialogue,
    ::testing::Values(
        DialogueCase{"Cse", "1\n1\n", engineering_prompt + expected::cse},
        DialogueCase{"Ece", "1\n2\n", engineering_prompt + expected::ece},
        DialogueCase{"Engineering", "1\n3\n", engineering_prompt + expected::engineering},
        DialogueCase{"Math", "2\n1\n", science_prompt + expected::math},
        DialogueCase{"Physics", "2\n2\n", science_prompt + expected::physics},
        DialogueCase{"Science", "2\n3\n", science_prompt + expected::science},
        DialogueCase{"EngineeringDepartmentZero", "1\n0\n", engineering_prompt + invalid},
        DialogueCase{"ScienceDepartmentLetter", "2\nx\n", science_prompt + invalid},
        DialogueCase{"RejectedSchoolsThenScience", "a\nb\nc\n2\n3\n",
                     complaints(3) + science_prompt + expected::science},
        DialogueCase{"RejectedThreeThenEngineering", "3\n1\n2\n",
                     complaint + engineering_prompt + expected::ece},
        DialogueCase{"RejectedThenInvalidDepartment", "x 2 5",
                     complaint + science_prompt + invalid},
        DialogueCase{"EmptyInput", "", science_prompt + invalid},
        DialogueCase{"OnlyBlanks", " \t\n\r\n\v\f\n", science_prompt + invalid},
        // A failed read is never taken for the department answer.
        DialogueCase{"EngineeringThenEnd", "1", engineering_prompt + invalid},
        DialogueCase{"ScienceThenEnd", "2\n", science_prompt + invalid},
        DialogueCase{"RejectedThreeThenEnd", "3\n", complaint + science_prompt + invalid},
        DialogueCase{"RejectedNineThenEnd", "9", complaint + science_prompt + invalid},
        DialogueCase{"BothAnswersOnOneLine", "13\n", engineering_prompt + expected::engineering},
        DialogueCase{"SeveralRejectedOnOneLine", "abc\n2 2\n",
                     complaints(3) + science_prompt + expected::physics},
        DialogueCase{"CrLfLineEnds", "2\r\n3\r\n", science_prompt + expected::science},
        DialogueCase{"EmptyLinesAndOtherBlanks", "\n\v\f 1\t\r\n\n\f2",
                     engineering_prompt + expected::ece},
        DialogueCase{"TwoByteCharacterAtSchool", "\xc3\xa9\n2 1\n",
                     complaints(2) + science_prompt + expected::math},
        DialogueCase{"TwoByteCharacterAtDepartment", "2 \xc3\xa9\n", science_prompt + invalid},
        DialogueCase{"NulByteIsAnAnswer", std::string("\0 2 2", 5),
                     complaint + science_prompt + expected::physics},
        DialogueCase{"InputLeftUnread", "1 3 2 1 more to come\n2 2\n",
                     engineering_prompt + expected::engineering},
        DialogueCase{"MuchInputLeftUnread", "2 3\n" + std::string(1 << 20, '1'),
                     science_prompt + expected::science},
        DialogueCase{"ManyRejectedAnswers", std::string(5000, 'a') + "1 1",
                     complaints(5000) + engineering_prompt + expected::cse}),
    case_name<DialogueCase>);

// Over a pipe each prompt must reach the reader before the program waits for the answer,
// and each listing line while the program's input is still open.
struct Exchange {
    std::string answer;
    std::string reply;
};

struct LivenessCase {
    const char *name;
    std::vector<Exchange> exchanges;
};

class Liveness : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(Liveness, EachReplyArrivesBeforeTheNextAnswer)
{
    Child child;
    std::string so_far;
    for (const Exchange &exchange : GetParam().exchanges) {
        child.write(exchange.answer);
        so_far += exchange.reply;
        EXPECT_EQ(child.read_output(so_far.size(), 5s), so_far)
            << "after the answer \"" << exchange.answer << "\"";
    }
    EXPECT_TRUE(child.output_ended(5s)) << "the program should end after its last answer";
    const Outcome run = child.finish(5s);
    EXPECT_EQ(run.out, so_far);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, Liveness,
    ::testing::Values(LivenessCase{"ComplaintThenEngineering",
                                   {{"", expected::banner + expected::school_prompt},
                                    {"x\n", complaint},
                                    {"1\n", engineering_prompt},
                                    {"3\n", expected::engineering}}},
                      LivenessCase{"ScienceThenInvalid",
                                   {{"", expected::banner + expected::school_prompt},
                                    {"2\n", science_prompt},
                                    {"9\n", invalid}}},
                      LivenessCase{"BothAnswersAtOnce",
                                   {{"", expected::banner + expected::school_prompt},
                                    {"23\n", science_prompt + expected::science}}}),
    case_name<LivenessCase>);

struct WriteFailureCase {
    const char *name;
    Output output;
    std::string input;
};

class WriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailure, IsReportedOnceAndFails)
{
    const Outcome run = run_program(GetParam().input, GetParam().output);
    EXPECT_EQ(run.err, "mirvale-events: write error\n");
    EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFailure,
    ::testing::Values(WriteFailureCase{"FullDeviceListing", Output::full_device, "2 3"},
                      WriteFailureCase{"FullDeviceNoInput", Output::full_device, ""},
                      WriteFailureCase{"ClosedListing", Output::closed, "1 1"},
                      WriteFailureCase{"ClosedRejected", Output::closed, "x y z 1 9"}),
    case_name<WriteFailureCase>);

// Random answer streams, checked against what holds for every input: one complaint per
// non-blank byte before the first 1 or 2, the branch that byte picks, and one listing of
// that branch or the invalid-input line at the very end.
TEST(GeneratedInput, KeepsTheShapeOfEveryDialogue)
{
    const std::string alphabet = "1111222333a0x\xc3\xa9    \n\n\r\t\v\f";
    const std::string blanks = " \t\n\r\v\f";
    const std::vector<std::string> engineering_endings = {expected::cse, expected::ece,
                                                          expected::engineering, invalid};
    const std::vector<std::string> science_endings = {expected::math, expected::physics,
                                                      expected::science, invalid};
    std::mt19937 random(20261222);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);

    for (int round = 0; round < 300; ++round) {
        std::string input;
        for (std::size_t n = length(random); n > 0; --n) {
            input += alphabet[pick(random)];
        }
        SCOPED_TRACE(::testing::Message() << "input: \"" << input << "\"");

        std::size_t rejected = 0;
        char school = '\0';
        for (const char byte : input) {
            if (byte == '1' || byte == '2') {
                school = byte;
                break;
            }
            if (blanks.find(byte) == std::string::npos) {
                ++rejected;
            }
        }
        const bool engineering = school == '1';
        const std::string start = expected::banner + expected::school_prompt +
                                  complaints(rejected) +
                                  (engineering ? engineering_prompt : science_prompt);

        const Outcome run = run_program(input);
        ASSERT_EQ(run.out.substr(0, start.size()), start);
        const std::string ending = run.out.substr(start.size());
        const auto &endings = engineering ? engineering_endings : science_endings;
        EXPECT_NE(std::find(endings.begin(), endings.end(), ending), endings.end())
            << "ending: \"" << ending << "\"";
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

} // namespace
