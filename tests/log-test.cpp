// Lines on standard error: the level only for the journal, which JOURNAL_STREAM names.
#include "case-name.h"
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {
using common::Level;

struct LineCase {
    const char *name;
    Level level;
    bool journal;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name rather
// than as raw bytes.
void PrintTo(const LineCase &each, std::ostream *out)
{
    *out << each.name;
}

class LogLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLines, CarryTheLevelOnlyForTheJournal)
{
    EXPECT_EQ(common::log_line(GetParam().level, "prog", "said", GetParam().journal),
              GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLines,
    ::testing::Values(LineCase{"ErrorToJournal", Level::error, true, "<3>prog: said\n"},
                      LineCase{"WarningToJournal", Level::warning, true, "<4>prog: said\n"},
                      LineCase{"NoticeToJournal", Level::notice, true, "<5>prog: said\n"},
                      LineCase{"InfoToJournal", Level::info, true, "<6>prog: said\n"},
                      LineCase{"ErrorElsewhere", Level::error, false, "prog: said\n"},
                      LineCase{"InfoElsewhere", Level::info, false, "prog: said\n"}),
    case_name<LineCase>);

// A file of the test's own as standard error, and JOURNAL_STREAM as the test sets it; both
// put back afterwards.
class Journal : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *const stream = std::getenv("JOURNAL_STREAM");
        if (stream != nullptr) {
            // Copied into a string, since a later setenv or unsetenv may invalidate the pointer
            // getenv returned.
            saved_stream_ = stream;
        }
        ASSERT_NE(file_, nullptr);
        // Duplicated before the dup2 below, which closes the original standard error; TearDown
        // restores it from this copy.
        saved_error_ = ::dup(STDERR_FILENO);
        ASSERT_GE(saved_error_, 0);
        // Descriptor 2 now shares the temporary file's open description: fstat gives the same
        // device and inode for both, and they have one file offset.
        ASSERT_EQ(::dup2(::fileno(file_), STDERR_FILENO), STDERR_FILENO);
    }
    void TearDown() override
    {
        ::dup2(saved_error_, STDERR_FILENO);
        ::close(saved_error_);
        std::fclose(file_);
        if (saved_stream_) {
            ::setenv("JOURNAL_STREAM", saved_stream_->c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
    }

    // The device and inode of FD, as systemd writes them.
    static std::string stream_of(int fd)
    {
        struct stat status = {};
        // EXPECT rather than ASSERT, because a fatal assertion returns no value and so cannot
        // stand in a function that returns a string.
        EXPECT_EQ(::fstat(fd, &status), 0);
        return std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino);
    }

    static void name_stream(const std::string &stream)
    {
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }

    // Rewinding also moves descriptor 2's offset, as the two share it; reading on to the end of
    // the file puts it back behind the last line written.
    std::string written() const
    {
        std::string text;
        std::rewind(file_);
        // An int, so that a byte of 0xFF stays distinct from EOF.
        for (int byte = 0; (byte = std::fgetc(file_)) != EOF;) {
            text += static_cast<char>(byte);
        }
        return text;
    }

    std::FILE *file_ = std::tmpfile();

  private:
    // Empty when the variable was not set, which TearDown tells apart from one set to an empty
    // string.
    std::optional<std::string> saved_stream_;
    int saved_error_ = -1;
};

TEST_F(Journal, IsTheStreamNamed)
{
    name_stream(stream_of(STDERR_FILENO));
    EXPECT_TRUE(common::is_journal(STDERR_FILENO));
}

// Standard error redirected elsewhere, under a service that has the journal's stream, is
// no longer the journal: another file, or one of the same inode on another device.
TEST_F(Journal, IsNotAnotherFileOrNoneNamed)
{
    // Kept open through the check, so that the two files exist together and cannot have the same
    // inode.
    std::FILE *const other = std::tmpfile();
    ASSERT_NE(other, nullptr);
    name_stream(stream_of(::fileno(other)));
    EXPECT_FALSE(common::is_journal(STDERR_FILENO));
    std::fclose(other);
    const std::string stream = stream_of(STDERR_FILENO);
    const std::size_t colon = stream.find(':');
    // Only the device changes: "41:7" becomes "42:7".
    name_stream(std::to_string(std::stoull(stream.substr(0, colon)) + 1) + stream.substr(colon));
    EXPECT_FALSE(common::is_journal(STDERR_FILENO));
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(common::is_journal(STDERR_FILENO));
}

TEST_F(Journal, IsNotNamedByAMalformedStream)
{
    const std::string stream = stream_of(STDERR_FILENO);
    const std::string device = stream.substr(0, stream.find(':'));
    // For "41:7" these are "41", "41:", ":7", "41:7:1", "41:7 " and "+41:7". A lenient number
    // parser such as strtoull would let the last two through.
    for (const std::string &malformed :
         {device, device + ':', ':' + stream.substr(device.size() + 1), stream + ":1", stream + ' ',
          '+' + stream}) {
        name_stream(malformed);
        EXPECT_FALSE(common::is_journal(STDERR_FILENO)) << malformed;
    }
}

TEST_F(Journal, TakesTheLevelAsTheLineIsWritten)
{
    name_stream(stream_of(STDERR_FILENO));
    common::log(Level::notice, "prog", "to the journal");
    ::unsetenv("JOURNAL_STREAM");
    // The same descriptor as for the line before, yet without "<3>": the variable is looked at for
    // each line, not remembered from the first.
    common::log(Level::error, "prog", "to a file");
    EXPECT_EQ(written(), "<5>prog: to the journal\nprog: to a file\n");
}

} // namespace
