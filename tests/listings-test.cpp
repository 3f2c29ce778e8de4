// The catalogue's lists and the six listings, called in process with standard output
// captured.
#include "case-name.h"
#include "expected-output.h"
#include "school-namespaces.h"

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Sends std::cout to a string for as long as it lives.
class CapturedOutput {
  public:
    // Calling rdbuf with an argument installs the new buffer and returns the old one, which is
    // kept for the destructor.
    CapturedOutput() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CapturedOutput()
    {
        // This runs before text_ is destroyed, so std::cout is never left pointing at a buffer
        // that is gone.
        std::cout.rdbuf(saved_);
    }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
    std::string text() const
    {
        return text_.str();
    }

  private:
    // Declared before saved_ because members are initialised in this order, and the initialiser of
    // saved_ already uses this buffer.
    std::ostringstream text_;
    std::streambuf *saved_;
};

// N is deduced from the array itself, so an event added to or dropped from a list changes the
// vector's size and fails the comparison.
template <std::size_t N> std::vector<std::string> walk(const std::string (&list)[N])
{
    return {std::begin(list), std::end(list)};
}

TEST(EventLists, HoldTheCatalogueInStoredOrder)
{
    EXPECT_EQ(walk(engineering::cse::events), expected::cse_lines);
    EXPECT_EQ(walk(engineering::ece::events), expected::ece_lines);
    EXPECT_EQ(walk(science::events), expected::science_lines);
    EXPECT_EQ(walk(science::math::events), expected::math_lines);
    EXPECT_EQ(walk(science::physics::events), expected::physics_lines);
}

struct ListingCase {
    const char *name;
    void (*show)();
    // Held by reference, so the string it is bound to must outlive the cases.
    const std::string &text;
    // A literal count, independent of text: an edit that changes the output and the expected
    // string alike still fails here if the length changes.
    std::size_t bytes;
};

class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, WritesItsHeaderAndLinesByteForByte)
{
    const ListingCase &listing = GetParam();
    CapturedOutput output;
    listing.show();
    EXPECT_EQ(output.text(), listing.text);
    EXPECT_EQ(output.text().size(), listing.bytes);
}

TEST_P(Listing, WritesTheSameAgainWhenCalledAgain)
{
    const ListingCase &listing = GetParam();
    CapturedOutput output;
    listing.show();
    listing.show();
    // Both calls write into one capture, so "cse" must give 2 x 173 = 346 bytes; state left over
    // from the first call would show in the second half.
    EXPECT_EQ(output.text(), listing.text + listing.text);
}

// Every console line is flushed as soon as its line feed is written, and not before, so a
// reader at the other end sees each line whole and at once.
TEST_P(Listing, FlushesEachLineAsItEnds)
{
    // Flushing a stream calls sync() on its buffer. The text is not cleared there, so each entry
    // in seen holds everything written up to that flush: "a\n", then "a\nb\n".
    struct FlushRecorder : std::stringbuf {
        std::vector<std::string> seen;
        int sync() override
        {
            seen.push_back(str());
            return std::stringbuf::sync();
        }
    } recorder;
    std::streambuf *const saved = std::cout.rdbuf(&recorder);
    GetParam().show();
    std::cout.rdbuf(saved);

    std::vector<std::string> line_ends;
    const std::string &text = GetParam().text;
    // Builds the same growing prefixes from the expected text, each ending in a line feed. A flush
    // that is missing, extra or early makes the two vectors differ.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', end + 1)) {
        line_ends.push_back(text.substr(0, end + 1));
    }
    EXPECT_EQ(recorder.seen, line_ends);
}

INSTANTIATE_TEST_SUITE_P(
    AllSix, Listing,
    ::testing::Values(ListingCase{"cse", engineering::cse::show_events, expected::cse, 173},
                      ListingCase{"ece", engineering::ece::show_events, expected::ece, 158},
                      ListingCase{"engineering", engineering::show_events, expected::engineering,
                                  305},
                      ListingCase{"math", science::math::show_events, expected::math, 90},
                      ListingCase{"physics", science::physics::show_events, expected::physics, 174},
                      ListingCase{"science", science::show_events, expected::science, 317}),
    case_name<ListingCase>);

} // namespace
