// The built program end to end: answers on a pipe in, exact bytes and exit status out.
#include "case-name.h"
#include "child-process.h"
#include "expected-output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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
        // Just past the last department: no listing there to call.
        DialogueCase{"EngineeringDepartmentFour", "1 4\n", engineering_prompt + invalid},
        DialogueCase{"ScienceDepartmentFour", "2 4\n", science_prompt + invalid},
        DialogueCase{"EngineeringDepartmentNine", "1 9\n", engineering_prompt + invalid},
        // The department answer is one byte, not a number: what follows it is not read.
        DialogueCase{"DepartmentThenDigit", "2 31\n", science_prompt + expected::science},
        DialogueCase{"LeadingZeroIsTheAnswer", "1 03\n", engineering_prompt + invalid},
        DialogueCase{"SignIsTheAnswer", "2 +3\n", science_prompt + invalid},
        DialogueCase{"BothAnswersInTwoBytes", "12", engineering_prompt + expected::ece},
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
        // Past a wrong reply the exchanges that follow show nothing more.
        ASSERT_EQ(child.read_output(so_far, 5s), so_far)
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
                                    {"23\n", science_prompt + expected::science}}},
                      // Nothing after the last answer, not even a line end, and the input
                      // stays open: the listing must still come at once.
                      LivenessCase{"LastAnswerWithoutLineEnd",
                                   {{"", expected::banner + expected::school_prompt},
                                    {"2 3", science_prompt + expected::science}}}),
    case_name<LivenessCase>);

// A stream that fails is reported on standard error with the system's reason, and the run
// fails; the dialogue itself goes on as at the end of input.
struct FailureCase {
    const char *name;
    const char *input_path; // standard input opened from here, or a pipe fed `answers`
    int input_flags;
    std::string answers;
    Output output;
    std::string err;
};

const char *const pipe_input = nullptr;
const std::string read_error = "mirvale-events: read error";
const std::string write_error = "mirvale-events: write error";

class StreamFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StreamFailure, IsReportedOnceAndFails)
{
    const FailureCase &failure = GetParam();
    int input = -1;
    if (failure.input_path != pipe_input) {
        input = ::open(failure.input_path, failure.input_flags | O_CLOEXEC);
        ASSERT_GE(input, 0) << failure.input_path << ": " << std::strerror(errno);
    }
    Child child(failure.output, input);
    if (input >= 0) {
        ::close(input);
    }
    child.write(failure.answers);
    const Outcome run = child.finish(3s);

    if (failure.output == Output::pipe) {
        EXPECT_EQ(run.out, expected::banner + expected::school_prompt + science_prompt + invalid);
    }
    EXPECT_EQ(run.err, failure.err);
    EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFailure,
    ::testing::Values(FailureCase{"InputIsADirectory", "/", O_RDONLY, "", Output::pipe,
                                  read_error + ": Is a directory\n"},
                      FailureCase{"InputOpenForWritingOnly", "/dev/null", O_WRONLY, "",
                                  Output::pipe, read_error + ": Bad file descriptor\n"},
                      FailureCase{"FullDeviceListing", pipe_input, 0, "2 3", Output::full_device,
                                  write_error + ": No space left on device\n"},
                      FailureCase{"FullDeviceNoInput", pipe_input, 0, "", Output::full_device,
                                  write_error + ": No space left on device\n"},
                      FailureCase{"ClosedListing", pipe_input, 0, "1 1", Output::closed,
                                  write_error + ": Bad file descriptor\n"},
                      FailureCase{"ClosedRejected", pipe_input, 0, "x y z 1 9", Output::closed,
                                  write_error + ": Bad file descriptor\n"},
                      // Only one reason is left to tell, and not which failure it belongs to.
                      FailureCase{"BothFail", "/", O_RDONLY, "", Output::full_device,
                                  read_error + "\n" + write_error + "\n"}),
    case_name<FailureCase>);

// A write cut short, here by a file size limit inside the last line of a listing, is followed
// by one for the rest, and that one's failure is reported: a rest dropped unsaid would end in
// success.
TEST(ShortWrite, IsFollowedByTheRestOrReported)
{
    const std::string whole =
        expected::banner + expected::school_prompt + science_prompt + expected::science;
    const std::string last_line = expected::physics_lines.back() + '\n';
    ASSERT_GT(file_limit, whole.size() - last_line.size());
    ASSERT_LT(file_limit, whole.size());

    Child child(Output::limited_file);
    child.write("2 3");
    const Outcome run = child.finish(3s);
    EXPECT_EQ(run.err, write_error + ": File too large\n");
    EXPECT_EQ(run.status, 1);
}

// Read from a file, the program leaves whatever follows its last answer where the next
// reader of that file will find it, as `{ mirvale-events; cat; } < answers` relies on. A pipe
// cannot be read back: what the program's input buffer took from it is gone.
enum class Source { file, pipe };

struct LeftOverCase {
    const char *name;
    Source source;
    std::string contents;
    std::string left_over;
};

// The input, written in whole before the program starts; `descriptor` is where the next
// reader reads on from.
class FilledInput {
  public:
    explicit FilledInput(Source source, const std::string &contents)
    {
        if (source == Source::file) {
            file_.reset(std::tmpfile());
            if (file_ == nullptr) {
                throw std::system_error(errno, std::generic_category(), "tmpfile");
            }
            descriptor = ::fileno(file_.get());
            written = ::pwrite(descriptor, contents.data(), contents.size(), 0);
        } else {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                throw std::system_error(errno, std::generic_category(), "pipe2");
            }
            descriptor = ends[0];
            written = ::write(ends[1], contents.data(), contents.size());
            ::close(ends[1]);
        }
    }
    // A file's descriptor goes with the file; a pipe's reading end is this object's own.
    ~FilledInput()
    {
        if (file_ == nullptr && descriptor >= 0) {
            ::close(descriptor);
        }
    }
    FilledInput(const FilledInput &) = delete;
    FilledInput &operator=(const FilledInput &) = delete;

    int descriptor = -1;
    ssize_t written = -1;

  private:
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_{nullptr, std::fclose};
};

class LeftOver : public ::testing::TestWithParam<LeftOverCase> {};

TEST_P(LeftOver, IsWhatTheNextReaderGets)
{
    const LeftOverCase &test = GetParam();
    const FilledInput input(test.source, test.contents);
    ASSERT_EQ(input.written, static_cast<ssize_t>(test.contents.size()));

    Child child(Output::pipe, input.descriptor);
    const Outcome run = child.finish(5s);
    EXPECT_EQ(run.status, 0);

    // The program's standard input shared this file offset, or this pipe; reading on from it
    // is what the next reader gets.
    std::string rest(test.contents.size() + 1, '\0');
    const ssize_t got = ::read(input.descriptor, rest.data(), rest.size());
    ASSERT_GE(got, 0);
    rest.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(rest, test.left_over);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LeftOver,
    ::testing::Values(
        LeftOverCase{"FileRestOfTheLine", Source::file, "2 3 extra\nmore\n", " extra\nmore\n"},
        LeftOverCase{"FileAfterRejectedAnswers", Source::file, "a\n\nb 1\n\n2\nnext\n", "\nnext\n"},
        LeftOverCase{"FileNothingAfterTheAnswer", Source::file, "1 1", ""},
        LeftOverCase{"PipeRestOfTheLine", Source::pipe, "2 3 rest\n", ""}),
    case_name<LeftOverCase>);

// A reader that has gone ends the program by SIGPIPE, as it ends any filter, with nothing
// written to standard error.
TEST(ReaderGone, EndsTheProgramBySigpipe)
{
    Child child(Output::reader_gone);
    child.write("2 3");
    const Outcome run = child.finish(5s);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 128 + SIGPIPE);
}

// What the program writes for any answer stream, worked out here on its own: one answer per
// non-blank byte; a complaint for each until a 1 or a 2; the branch that byte picks, or
// Science when input ends first; then the next non-blank byte, if there is one and there
// was a school answer, picks a listing of the branch, and anything else is invalid.
std::string model_output(const std::string &input)
{
    const std::string blanks = " \t\n\r\v\f";
    std::size_t at = 0;
    const auto next_answer = [&]() -> std::optional<char> {
        at = input.find_first_not_of(blanks, at);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return input[at++];
    };

    std::string out = expected::banner + expected::school_prompt;
    std::optional<char> school = next_answer();
    while (school && *school != '1' && *school != '2') {
        out += complaint;
        school = next_answer();
    }
    const bool engineering = school == '1';
    out += engineering ? engineering_prompt : science_prompt;

    const std::optional<char> department = school ? next_answer() : std::nullopt;
    const std::string *const listings[2][3] = {
        {&expected::math, &expected::physics, &expected::science},
        {&expected::cse, &expected::ece, &expected::engineering}};
    if (department && *department >= '1' && *department <= '3') {
        return out + *listings[engineering ? 1 : 0][*department - '1'];
    }
    return out + invalid;
}

TEST(GeneratedInput, WritesWhatTheRulesSay)
{
    // Every digit and both signs, so that a department read as a number shows, and bytes
    // of a two-byte character; 1, 2 and 3 twice as often, to reach the listings.
    const std::string alphabet = "0123456789123+-ax\xc3\xa9    \n\n\r\t\v\f";
    std::mt19937 random(20261222);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);

    for (int round = 0; round < 300; ++round) {
        std::string input;
        for (std::size_t n = length(random); n > 0; --n) {
            input += alphabet[pick(random)];
        }
        SCOPED_TRACE(::testing::Message() << "input: \"" << input << "\"");
        const Outcome run = run_program(input);
        EXPECT_EQ(run.out, model_output(input));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

} // namespace
