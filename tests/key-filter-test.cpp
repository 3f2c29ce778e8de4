// The kiosk's key filter on its own: which bytes a terminal sends become keys, and which go.
#include "case-name.h"
#include "key-filter.h"
#include "one-column.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {
using namespace std::string_literals;

struct KeyCase {
    const char *name;
    std::string bytes;
    std::string keys; // what the filter passes on
};

// A failure names the case rather than dump its bytes.
void PrintTo(const KeyCase &each, std::ostream *out)
{
    *out << each.name;
}

class Keys : public ::testing::TestWithParam<KeyCase> {};

// Each case's bytes are followed by a digit, which must come through after its keys: a
// sequence that swallows too little leaves its tail as keys, one that swallows too much eats
// the digit.
TEST_P(Keys, PassOnlyWhatTheDialogueTakes)
{
    kiosk::KeyFilter filter;
    EXPECT_EQ(filter.keys(GetParam().bytes + '2'), GetParam().keys + '2');
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Keys,
    ::testing::Values(
        KeyCase{"Printable", "1a Z~", "1a Z~"}, KeyCase{"Tab", "\t", "\t"},
        KeyCase{"EnterAsCr", "\r", "\r"}, KeyCase{"EnterAsLf", "\n", "\r"},
        KeyCase{"BackspaceAsDel", "x\x7f", "x\x7f"}, KeyCase{"BackspaceAsCtrlH", "x\b", "x\x7f"},
        KeyCase{"CtrlC", "\x03", "\x03"}, KeyCase{"CtrlD", "\x04", "\x04"},
        KeyCase{"OtherControls",
                "\0\x01\x02\x05\x07\x0b\x0c\x0e\x0f\x11\x12\x13\x15\x16\x17\x1a\x1c\x1d\x1e\x1f"s,
                ""},
        KeyCase{"TwoByteLetter", "\xc3\xa9", "\xc3\xa9"},
        KeyCase{"ThreeByteLetter", "\xe2\x82\xac", "\xe2\x82\xac"},
        KeyCase{"FourByteLetter", "\xf0\x9d\x90\x80", "\xf0\x9d\x90\x80"},
        KeyCase{"CursorKeys", "\033[A\033[B\033[C\033[D", ""},
        KeyCase{"CursorKeysInApplicationMode", "\033OA\033OD", ""},
        KeyCase{"ModifiedCursorKey", "\033[1;5C", ""},
        KeyCase{"FunctionKeysVt", "\033[15~\033[24~", ""},
        KeyCase{"FunctionKeysSs3", "\033OP\033OS", ""},
        KeyCase{"FunctionKeysLinuxConsole", "\033[[A\033[[E", ""},
        KeyCase{"AltLetter", "\033x", ""}, KeyCase{"AltDigit", "\0331", ""},
        KeyCase{"AltEnter", "\033\r", ""}, KeyCase{"AltCursorKey", "\033\033[A", ""},
        KeyCase{"AltOfLetterWithAccent", "\033\xc3\xa9", ""},
        KeyCase{"ColourSequence", "\033[8m\033[38;5;196m", ""},
        KeyCase{"CharacterSetSequence", "\033(0\033)0\016", ""},
        KeyCase{"ScreenAlignmentSequence", "\033#8", ""}, KeyCase{"Utf8ModeSequence", "\033%@", ""},
        KeyCase{"AltLeftParenthesisThenControl", "\033(\x04", "\x04"},
        KeyCase{"ResetSequence", "\033c", ""},
        KeyCase{"EscapeThenSequenceCutByControl", "\033[1\x03", "\x03"},
        KeyCase{"C1ControlInUtf8", "\xc2\x9b\xc2\x85", ""}, KeyCase{"C1ControlAsByte", "\x85", ""},
        KeyCase{"StrayContinuation", "\x80\xbf", ""}, KeyCase{"LeadCutShort", "\xc3", ""},
        KeyCase{"ThreeByteLeadCutShort", "\xe2\x82", ""},
        KeyCase{"OverlongTwoByte", "\xc0\xaf\xc1\xbf", ""},
        KeyCase{"OverlongThreeByte", "\xe0\x80\xaf", ""},
        KeyCase{"OverlongFourByte", "\xf0\x80\x80\xaf", ""},
        KeyCase{"Surrogate", "\xed\xa0\x80", ""},
        KeyCase{"AboveUnicode", "\xf4\x90\x80\x80\xf5\x80\x80\x80", ""},
        KeyCase{"BytesUtf8NeverUses", "\xf8\xfe\xff", ""},
        KeyCase{"DirectionAndZeroWidth", "\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf", ""},
        KeyCase{"NoCharacter", "\xef\xbf\xbe\xef\xbf\xbf\xf4\x8f\xbf\xbf", ""}),
    case_name<KeyCase>);

// Terminals' strings, dropped whole: were only their introducers dropped, their text would
// pass, its digits answers to the program.
INSTANTIATE_TEST_SUITE_P(
    Strings, Keys,
    ::testing::Values(
        KeyCase{"TitleEndedBySt", "\033]2;title 1\033\\", ""},
        KeyCase{"TitleEndedByBell", "\033]0;title 1\a", ""},
        KeyCase{"ColourReply", "\033]11;rgb:0000/0000/0000\033\\", ""},
        KeyCase{"DeviceControlString", "\033P1$r0m\033\\", ""},
        KeyCase{"ApplicationProgramCommand", "\033_1\033\\", ""},
        KeyCase{"PrivacyMessage", "\033^1\033\\", ""}, KeyCase{"StartOfString", "\033X1\033\\", ""},
        KeyCase{"IntroducedByC1InUtf8",
                "\xc2\x9d"
                "2;1\xc2\x9c",
                ""},
        KeyCase{"EndedByC1InUtf8", "\033P1\xc2\x9c", ""},
        // Letters of the title that hold the byte of ST, or the C1 controls, do not end it.
        KeyCase{"TitleOfLetters", "\033]2;\xd7\x9c\xc2\x9d\xc5\x93 1\033\\", ""},
        KeyCase{"TitleWithControls", "\033]2;1\r1\x03\x04\x7f\033\\", ""},
        // An Escape ends a string, as at a terminal, and begins a sequence of its own.
        KeyCase{"CutByCursorKey", "\033]2;1\033[A", ""},
        KeyCase{"CutByAltLetter", "\033]2;1\033x", ""},
        KeyCase{"WithinTheBound", "\033]" + std::string(kiosk::longest_string - 1, '1') + "\a", ""},
        // Past the bound the filter takes bytes as keys again.
        KeyCase{"PastTheBound", "\033]" + std::string(kiosk::longest_string, '1') + "ab", "ab"}),
    case_name<KeyCase>);

// The C1 controls that introduce something, as a byte or in UTF-8, begin what their 7-bit
// forms begin, so that what they introduce does not pass as keys; so too the three bytes of
// a mouse report, whatever their values.
INSTANTIATE_TEST_SUITE_P(
    Introducers, Keys,
    ::testing::Values(KeyCase{"CsiAsByte",
                              "\x9b"
                              "A",
                              ""},
                      KeyCase{"CsiAsByteWithParameters",
                              "\x9b"
                              "1;5A",
                              ""},
                      KeyCase{"CsiInUtf8",
                              "\xc2\x9b"
                              "1;5A",
                              ""},
                      KeyCase{"Ss3AsByte",
                              "\x8f"
                              "P",
                              ""},
                      KeyCase{"Ss3InUtf8",
                              "\xc2\x8f"
                              "P",
                              ""},
                      KeyCase{"TitleAsBytesEndedByBell",
                              "\x9d"
                              "0;evil\x07",
                              ""},
                      KeyCase{"DeviceControlAsBytes",
                              "\x90"
                              "1$r0m\x9c",
                              ""},
                      KeyCase{"ApplicationProgramCommandAsBytes",
                              "\x9f"
                              "1\x9c",
                              ""},
                      KeyCase{"PrivacyMessageAsBytes",
                              "\x9e"
                              "1\x9c",
                              ""},
                      KeyCase{"StartOfStringAsBytes",
                              "\x98"
                              "1\x9c",
                              ""},
                      // A letter of the title that holds the byte of ST does not end it.
                      KeyCase{"TitleOfALetterAsBytes",
                              "\x9d"
                              "2;\xe2\x9c\x9c 1\x9c",
                              ""},
                      KeyCase{"MouseReport", "\033[M !!", ""},
                      KeyCase{"MouseReportOfDigits", "\033[M111", ""},
                      // Far columns give bytes that would begin a character.
                      KeyCase{"MouseReportFarOut", "\033[M \xc3\xf0", ""},
                      KeyCase{"MouseReportAfterCsiAsByte",
                              "\x9b"
                              "M111",
                              ""},
                      KeyCase{"MouseReportAfterCsiInUtf8",
                              "\xc2\x9b"
                              "M111",
                              ""},
                      // A sequence with parameters that ends in M is no report: what follows is
                      // keys again.
                      KeyCase{"DeleteLines", "\033[2M1", "1"}),
    case_name<KeyCase>);

// Only what takes one column on the screen, so that the visitor sees what the program reads
// and Backspace erases what shows.
INSTANTIATE_TEST_SUITE_P(
    Columns, Keys,
    ::testing::Values(
        // One column: letters of many scripts, signs of ambiguous width, half-width forms.
        KeyCase{"Greek", "\xce\xb1", "\xce\xb1"}, KeyCase{"Cyrillic", "\xd1\x8f", "\xd1\x8f"},
        KeyCase{"Hebrew", "\xd7\x9c", "\xd7\x9c"},
        KeyCase{"HalfwidthKatakana", "\xef\xbd\xb1", "\xef\xbd\xb1"},
        KeyCase{"BoxDrawing", "\xe2\x94\x80", "\xe2\x94\x80"},
        KeyCase{"ReplacementCharacter", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        KeyCase{"NotSignBesideSoftHyphen", "\xc2\xac\xc2\xae", "\xc2\xac\xc2\xae"},
        // Nothing shows.
        KeyCase{"SoftHyphen", "\xc2\xad", ""}, KeyCase{"CombiningGraphemeJoiner", "\xcd\x8f", ""},
        KeyCase{"ArabicLetterMark", "\xd8\x9c", ""},
        KeyCase{"HangulChoseongFiller", "\xe1\x85\x9f", ""},
        KeyCase{"HangulJungseong", "\xe1\x85\xa1", ""},
        KeyCase{"MongolianVowelSeparator", "\xe1\xa0\x8e", ""},
        KeyCase{"HangulFiller", "\xe3\x85\xa4", ""},
        KeyCase{"VariationSelector16", "\xef\xb8\x8f", ""},
        KeyCase{"HalfwidthHangulFiller", "\xef\xbe\xa0", ""},
        KeyCase{"VariationSelector17", "\xf3\xa0\x84\x80", ""},
        KeyCase{"LoneCombiningAcute", "\xcc\x81", ""},
        KeyCase{"LoneSpacingMark", "\xe0\xa4\x83", ""},
        KeyCase{"LetterThenCombiningMark", "e\xcc\x81", "e"},
        KeyCase{"NoBreakSpace", "\xc2\xa0", ""}, KeyCase{"EmSpace", "\xe2\x80\x83", ""},
        KeyCase{"BrailleBlank", "\xe2\xa0\x80", ""}, KeyCase{"LineSeparator", "\xe2\x80\xa8", ""},
        KeyCase{"PrivateUse", "\xee\x80\x80", ""},
        KeyCase{"PrivateUseOfPlane16", "\xf4\x8f\xbf\xbd", ""},
        KeyCase{"Unassigned", "\xcd\xb8", ""}, KeyCase{"RegionalIndicator", "\xf0\x9f\x87\xa6", ""},
        // Two columns.
        KeyCase{"Ideograph", "\xe4\xb8\xad", ""}, KeyCase{"Hiragana", "\xe3\x81\x82", ""},
        KeyCase{"HangulSyllable", "\xed\x95\x9c", ""},
        KeyCase{"FullwidthDigit", "\xef\xbc\x92", ""},
        KeyCase{"IdeographicSpace", "\xe3\x80\x80", ""}, KeyCase{"Emoji", "\xf0\x9f\x98\x80", ""},
        KeyCase{"WatchEmoji", "\xe2\x8c\x9a", ""},
        KeyCase{"IdeographOfPlane2", "\xf0\xa0\x80\x80", ""}),
    case_name<KeyCase>);

TEST(KeyFilter, HoldsASequenceSplitOverReads)
{
    kiosk::KeyFilter filter;
    std::string keys;
    for (const char *part :
         {"\033", "[", "1", ";5", "A", "\xc3", "\xa9", "\033", "]2;", "1", "\033", "\\", "!"}) {
        keys += filter.keys(part);
    }
    EXPECT_EQ(keys, "\xc3\xa9!");
}

TEST(KeyFilter, EscapeAloneEndsWhenTheTerminalGoesQuiet)
{
    kiosk::KeyFilter filter;
    EXPECT_EQ(filter.keys("\033"), "");
    EXPECT_TRUE(filter.pending());
    filter.quiet();
    EXPECT_FALSE(filter.pending());
    EXPECT_EQ(filter.keys("2"), "2");
    // Without the quiet, the digit would be an Alt combination.
    EXPECT_EQ(filter.keys("\0332"), "");
}

// Alt-] sends what begins a title string: the keys after it, once the terminal has gone
// quiet, are keys.
TEST(KeyFilter, StringCutByQuietEnds)
{
    kiosk::KeyFilter filter;
    EXPECT_EQ(filter.keys("\033]2;"), "");
    EXPECT_TRUE(filter.pending());
    filter.quiet();
    EXPECT_EQ(filter.keys("2"), "2");
}

TEST(KeyFilter, CharacterCutByQuietIsDropped)
{
    kiosk::KeyFilter filter;
    EXPECT_EQ(filter.keys("\xe2\x82"), "");
    filter.quiet();
    EXPECT_EQ(filter.keys("\xac!"), "!");
}

// Whatever comes, only keys come out, and every character whole: a byte that no key sends
// never reaches the program.
TEST(KeyFilter, RandomBytesGiveOnlyKeys)
{
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> byte(0, 255);
    kiosk::KeyFilter filter;
    std::string bytes;
    for (int i = 0; i < 1 << 20; ++i) {
        bytes += static_cast<char>(byte(random));
    }
    const std::string keys = filter.keys(bytes);
    ASSERT_FALSE(keys.empty());
    for (std::size_t i = 0; i < keys.size();) {
        const auto lead = static_cast<unsigned char>(keys[i]);
        if (lead < 0x80) {
            EXPECT_TRUE((lead >= 0x20 && lead <= 0x7e) || lead == '\t' || lead == '\r' ||
                        lead == 0x7f || lead == 0x03 || lead == 0x04)
                << "byte " << int{lead} << " at " << i;
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        ASSERT_GE(lead, 0xc2) << "at " << i;
        ASSERT_LE(i + length, keys.size());
        char32_t code = lead & (0x7fU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(keys[i + k]);
            EXPECT_EQ(next & 0xc0U, 0x80U) << "at " << i;
            code = (code << 6U) | (next & 0x3fU);
        }
        EXPECT_TRUE(kiosk::one_column(code)) << "U+" << std::hex << code << " at " << std::dec << i;
        i += length;
    }
}
} // namespace
