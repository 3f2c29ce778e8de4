// The PROXY protocol's header as a balancer sends it, whole, split anywhere and malformed, and
// the prefixes that name the trusted balancers.
#include "case-name.h"
#include "network.h"
#include "proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {
using State = ProxyHeader::State;

// The length is given because the fifth byte is a NUL, at which a constructor taking only the
// literal would stop.
const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command, family, then the rest as given.
std::string v2(unsigned char command, unsigned char family, const std::string &rest)
{
    std::string header = v2_signature;
    // The high half of this byte is the protocol version and the low half the command: 0x21 is
    // version 2 with addresses to use, 0x20 is version 2 sent on the balancer's own behalf.
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The length of what follows goes out high byte first: 12 bytes of addresses give 00 0C, and
    // 612 bytes give 02 64. It is taken from rest, so a case with short addresses is wrong for its
    // family and not for its length field.
    header += static_cast<char>(rest.size() >> 8U);
    header += static_cast<char>(rest.size() & 0xFFU);
    return header + rest;
}

// Source address, destination address, source port, destination port, all in network byte order.
// The length of 12 is needed because the third byte is already a NUL.
const std::string v2_tcp4_addresses("\xC0\x00\x02\x07" // 192.0.2.7
                                    "\xC6\x33\x64\x01" // 198.51.100.1
                                    "\x1F\x90"         // 8080
                                    "\x0B\xD6",        // 3030
                                    12);
// The IPv6 layout is 16 + 16 + 2 + 2 = 36 bytes: source 2001:db8::5, an all-zero destination, then
// ports 0x0050 = 80 and 0x0BD6 = 3030. The ports carry an explicit length because they begin with
// a NUL.
const std::string v2_tcp6_addresses = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
                                      "\x05" + std::string(16, '\0') +
                                      std::string("\x00\x50\x0B\xD6", 4);

std::string source_of(const ProxyHeader &header)
{
    if (!header.source) {
        return "none";
    }
    // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating NUL.
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr_storage &source = *header.source;
    if (source.ss_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(&source);
        ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(ipv4->sin_port));
    }
    // Any family other than AF_INET is read as IPv6 here.
    const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(&source);
    ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(ipv6->sin6_port));
}

struct HeaderCase {
    const char *name;
    // A std::string and not a C string, since version 2 headers contain NUL bytes.
    std::string header;
    const char *source; // "none" for the balancer's own address
};

class ValidHeader : public ::testing::TestWithParam<HeaderCase> {};

// Whole, it is taken to its last byte and no further, with the visitor's answers after it;
// any start of it is a header still to come.
TEST_P(ValidHeader, IsTakenWholeAndNoFurther)
{
    const std::string &header = GetParam().header;
    const ProxyHeader whole = proxy_header(header + "2 3");
    EXPECT_EQ(whole.state, State::valid);
    EXPECT_EQ(whole.length, header.size());
    EXPECT_EQ(source_of(whole), GetParam().source);
    // Starts from the empty input and ends one byte short of the whole. Bytes may arrive in any
    // split, so a parser that judged too early would turn away a good visitor: the 45-byte
    // Version1Tcp4 header is tried at 0 to 44 bytes, the last lacking only its line feed.
    for (std::size_t size = 0; size < header.size(); ++size) {
        EXPECT_EQ(proxy_header(header.substr(0, size)).state, State::incomplete)
            << "the first " << size << " bytes";
    }
}

// Version1Longest is 104 bytes, with both addresses and ports at full width. The Unknown, Local
// and Unspecified cases expect "none" even where addresses are present. In Version2WithAdditions
// the extra field is a type byte, a two-byte length of 3 and "abc"; its literal is split because
// "\x03abc" would be read as one long hex escape.
INSTANTIATE_TEST_SUITE_P(
    Headers, ValidHeader,
    ::testing::Values(
        HeaderCase{"Version1Tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 8080 3030\r\n",
                   "192.0.2.7 8080"},
        HeaderCase{"Version1Tcp6", "PROXY TCP6 2001:db8::5 2001:db8::1 0 3030\r\n",
                   "2001:db8::5 0"},
        HeaderCase{"Version1Longest",
                   "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
        HeaderCase{"Version1Unknown", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", "none"},
        HeaderCase{"Version2Tcp4", v2(0x21, 0x11, v2_tcp4_addresses), "192.0.2.7 8080"},
        HeaderCase{"Version2Tcp6", v2(0x21, 0x21, v2_tcp6_addresses), "2001:db8::5 80"},
        // The balancer's additions (here a unique id) follow the addresses and are skipped.
        HeaderCase{"Version2WithAdditions",
                   v2(0x21, 0x11,
                      v2_tcp4_addresses + std::string("\x05\x00\x03"
                                                      "abc",
                                                      6)),
                   "192.0.2.7 8080"},
        HeaderCase{"Version2Local", v2(0x20, 0x00, ""), "none"},
        HeaderCase{"Version2LocalWithAddresses", v2(0x20, 0x11, v2_tcp4_addresses), "none"},
        HeaderCase{"Version2Unspecified", v2(0x21, 0x00, ""), "none"}),
    case_name<HeaderCase>);

struct BadCase {
    const char *name;
    std::string bytes;
};

class InvalidHeader : public ::testing::TestWithParam<BadCase> {};

// The state must be invalid and not merely incomplete, even for an input as short as "2 3": its
// first byte already rules out both header versions, so no further bytes could mend it.
TEST_P(InvalidHeader, IsRefused)
{
    EXPECT_EQ(proxy_header(GetParam().bytes).state, State::invalid);
}

// Most cases spoil one detail of a header accepted above. The 80 bytes of padding take
// Version1WithoutItsEnd to 124 bytes, beyond the 107 that version 1 allows, so waiting for more is
// no longer right. Version2Datagrams uses 0x12, UDP over IPv4. Version2Ipv6AddressesShort offers
// 12 bytes where IPv6 needs 36. Version2TooLong is well formed but declares 612 bytes after its
// fixed 16. Version2SignatureWrong matches for ten bytes and differs at the eleventh.
INSTANTIATE_TEST_SUITE_P(
    Headers, InvalidHeader,
    ::testing::Values(
        BadCase{"Answers", "2 3"},
        BadCase{"LowerCase", "proxy TCP4 192.0.2.7 198.51.100.1 8080 3030\r\n"},
        BadCase{"Version1WithoutItsEnd",
                "PROXY TCP4 192.0.2.7 198.51.100.1 8080 3030 " + std::string(80, ' ')},
        BadCase{"Version1LineFeedAlone",
                "PROXY TCP4 192.0.2.7 198.51.100.1 8080 3030\n" + std::string(80, 'x') + "\r\n"},
        BadCase{"Version1FamilyUnknown", "PROXY UDP4 192.0.2.7 198.51.100.1 8080 3030\r\n"},
        BadCase{"Version1Ipv6AsTcp4", "PROXY TCP4 2001:db8::5 198.51.100.1 8080 3030\r\n"},
        BadCase{"Version1BadDestination", "PROXY TCP4 192.0.2.7 198.51.100 8080 3030\r\n"},
        BadCase{"Version1FieldMissing", "PROXY TCP4 192.0.2.7 198.51.100.1 8080\r\n"},
        BadCase{"Version1FieldTooMany", "PROXY TCP4 192.0.2.7 198.51.100.1 8080 3030 1\r\n"},
        BadCase{"Version1DoubleBlank", "PROXY TCP4  192.0.2.7 198.51.100.1 8080 3030\r\n"},
        BadCase{"Version1PortTooLarge", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 3030\r\n"},
        BadCase{"Version1PortLeadingZero", "PROXY TCP4 192.0.2.7 198.51.100.1 080 3030\r\n"},
        BadCase{"Version1PortSigned", "PROXY TCP4 192.0.2.7 198.51.100.1 +80 3030\r\n"},
        BadCase{"Version2BadVersion", v2(0x11, 0x11, v2_tcp4_addresses)},
        BadCase{"Version2BadCommand", v2(0x22, 0x11, v2_tcp4_addresses)},
        BadCase{"Version2Datagrams", v2(0x21, 0x12, v2_tcp4_addresses)},
        BadCase{"Version2AddressesShort", v2(0x21, 0x11, v2_tcp4_addresses.substr(0, 11))},
        BadCase{"Version2Ipv6AddressesShort", v2(0x21, 0x21, v2_tcp4_addresses)},
        BadCase{"Version2TooLong", v2(0x21, 0x11, v2_tcp4_addresses + std::string(600, 'x'))},
        BadCase{"Version2SignatureWrong",
                std::string("\r\n\r\n\0\r\nQUIX\n", 12) + std::string(4, '\0')}),
    case_name<BadCase>);

// --- the trusted balancers' prefixes ----------------------------------------------------

sockaddr_storage address(const char *text)
{
    // Zeroed first, so the port and the other fields that are not set below stay zero.
    sockaddr_storage address{};
    auto *const ipv4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *const ipv6 = reinterpret_cast<sockaddr_in6 *>(&address);
    // The family is set only once inet_pton returns 1, its sign of success. Text that fits neither
    // family records a failure without ending the test, and the address goes back with its family
    // still zero.
    if (::inet_pton(AF_INET, text, &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return address;
}

struct PrefixCase {
    const char *name;
    const char *prefix;
    const char *address;
    bool within;
};

class TrustedPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(TrustedPrefix, MatchesItsAddresses)
{
    const std::optional<Prefix> prefix = prefix_of(GetParam().prefix);
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(prefix);
    EXPECT_EQ(within(address(GetParam().address), *prefix), GetParam().within);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, TrustedPrefix,
    ::testing::Values(PrefixCase{"OneIpv4Address", "127.0.0.1/32", "127.0.0.1", true},
                      PrefixCase{"OneIpv4AddressNotTheNext", "127.0.0.1/32", "127.0.0.2", false},
                      PrefixCase{"Ipv4AddressAlone", "192.0.2.7", "192.0.2.7", true},
                      PrefixCase{"Ipv4MappedIntoIpv6", "127.0.0.1/32", "::ffff:127.0.0.1", true},
                      PrefixCase{"Ipv4Slash8", "127.0.0.0/8", "127.200.3.4", true},
                      PrefixCase{"Ipv4Slash8NotBeyond", "127.0.0.0/8", "128.0.0.1", false},
                      PrefixCase{"Ipv4Slash25Edge", "192.0.2.128/25", "192.0.2.127", false},
                      PrefixCase{"Ipv4Slash0", "0.0.0.0/0", "198.51.100.1", true},
                      PrefixCase{"Ipv4PrefixNoIpv6", "0.0.0.0/0", "2001:db8::1", false},
                      PrefixCase{"Ipv6Loopback", "::1/128", "::1", true},
                      PrefixCase{"Ipv6LoopbackNotIpv4", "::1/128", "127.0.0.1", false},
                      PrefixCase{"Ipv6Slash48", "2001:db8:1::/48", "2001:db8:1:ffff::9", true},
                      PrefixCase{"Ipv6Slash48NotBeyond", "2001:db8:1::/48", "2001:db8:2::9", false},
                      PrefixCase{"Ipv6Slash127Edge", "2001:db8::2/127", "2001:db8::3", true}),
    case_name<PrefixCase>);

TEST(TrustedPrefix, RefusesWhatIsNoPrefix)
{
    for (const char *text : {"", "x", "127.0.0.1/", "127.0.0.1/33", "::1/129", "127.0.0.1/-1",
                             "127.0.0.1/8", "2001:db8::1/64", "127.0.0.1/32/1", "127.0.0.1 /32"}) {
        EXPECT_FALSE(prefix_of(text)) << text;
    }
}
} // namespace
