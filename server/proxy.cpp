// Reads the PROXY protocol's header: version 1, a line of text, and version 2, binary.
#include "proxy.h"

#include "bounded-number.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {
using State = ProxyHeader::State;

constexpr std::string_view v1_start = "PROXY ";
constexpr std::size_t v1_most = 107; // the longest line, its CR LF included
// The length is given because the signature holds a NUL as its fifth byte: measured as a C string,
// it would end after four.
constexpr std::string_view v2_signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t v2_fixed = 16;
// Two addresses of 4 bytes and two ports of 2; for IPv6 below, two of 16 and two of 2.
constexpr std::size_t v2_ipv4_addresses = 12;
constexpr std::size_t v2_ipv6_addresses = 36;
constexpr unsigned char v2_version = 0x20;
constexpr unsigned char v2_local = 0x20;
constexpr unsigned char v2_proxy = 0x21;
constexpr unsigned char v2_tcp4 = 0x11;
constexpr unsigned char v2_tcp6 = 0x21;
constexpr unsigned char v2_version_bits = 0xF0;
constexpr unsigned byte_bits = 8;
// A version 1 line after "PROXY ": the family, two addresses and two ports.
constexpr std::size_t v1_words = 5;

ProxyHeader invalid()
{
    return {State::invalid, 0, std::nullopt};
}

// Whether BYTES, however few, may still begin with START.
bool may_begin(std::string_view bytes, std::string_view start)
{
    // Only the length both have is compared, so "PRO" passes for "PROXY ". A caller must still
    // check that BYTES is as long as START before reading past it.
    const std::size_t common = std::min(bytes.size(), start.size());
    return bytes.substr(0, common) == start.substr(0, common);
}

std::optional<std::uint16_t> port(std::string_view text)
{
    // Decimal as written: no leading zero but for 0 itself.
    if (text.size() > 1 && text.front() == '0') {
        return std::nullopt;
    }
    return common::bounded_number<std::uint16_t>(text, 0, UINT16_MAX);
}

std::optional<sockaddr_storage> address(int family, std::string_view text,
                                        std::uint16_t port_number)
{
    // inet_pton reads up to a NUL, which a view into the middle of the line does not have.
    const std::string written(text);
    sockaddr_storage address{};
    if (family == AF_INET) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port_number);
        if (::inet_pton(AF_INET, written.c_str(), &ipv4.sin_addr) != 1) {
            return std::nullopt;
        }
        std::memcpy(&address, &ipv4, sizeof ipv4);
    } else {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port_number);
        if (::inet_pton(AF_INET6, written.c_str(), &ipv6.sin6_addr) != 1) {
            return std::nullopt;
        }
        std::memcpy(&address, &ipv6, sizeof ipv6);
    }
    return address;
}

// "PROXY TCP4 SOURCE DESTINATION SPORT DPORT\r\n", or "PROXY UNKNOWN ...\r\n".
ProxyHeader version1(std::string_view bytes)
{
    // A line end must lie wholly within the first 107 bytes. Without one, 106 bytes may still be
    // completed, while 107 are refused, so an endless line is not waited for.
    const std::size_t end = bytes.substr(0, v1_most).find("\r\n");
    if (end == std::string_view::npos) {
        return bytes.size() < v1_most ? ProxyHeader{} : invalid();
    }
    // END is at least 6, since the caller has matched the whole of "PROXY ", which has no CR LF in
    // it; the subtraction cannot wrap.
    std::string_view rest = bytes.substr(v1_start.size(), end - v1_start.size());
    const std::size_t length = end + 2;
    if (rest.substr(0, rest.find(' ')) == "UNKNOWN") {
        return {State::valid, length, std::nullopt};
    }
    std::array<std::string_view, v1_words> words{};
    // Each word ends at a single space, so two spaces together give an empty word, as does a line
    // that runs out early, and both are refused. A sixth word stays in REST for the check below.
    for (std::string_view &word : words) {
        const std::size_t space = rest.find(' ');
        word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (word.empty()) {
            return invalid();
        }
    }
    if (!rest.empty() || (words[0] != "TCP4" && words[0] != "TCP6")) {
        return invalid();
    }
    const int family = words[0] == "TCP4" ? AF_INET : AF_INET6;
    const std::optional<std::uint16_t> source_port = port(words[3]);
    const std::optional<std::uint16_t> destination_port = port(words[4]);
    const std::optional<sockaddr_storage> source =
        source_port ? address(family, words[1], *source_port) : std::nullopt;
    // The destination is parsed only to hold the line to its form, in the same family as the
    // source, and is then dropped. Its port is tested before it is dereferenced.
    if (!source || !destination_port || !address(family, words[2], *destination_port)) {
        return invalid();
    }
    return {State::valid, length, source};
}

unsigned char byte_at(std::string_view bytes, std::size_t at)
{
    // Through unsigned char, as a plain char may be signed: 0x90 would turn negative and spoil the
    // shifts and ors that build lengths and ports.
    return static_cast<unsigned char>(bytes.at(at));
}

// The signature, the version and command, the family, the length of the rest, then the
// addresses and ports in network order, then the balancer's additions, skipped.
ProxyHeader version2(std::string_view bytes)
{
    if (bytes.size() < v2_fixed) {
        return {};
    }
    const unsigned char command = byte_at(bytes, 12);
    const unsigned char family = byte_at(bytes, 13);
    // High byte first: 0x01 then 0x02 gives 258.
    const std::size_t rest = std::size_t{byte_at(bytes, 14)} << byte_bits | byte_at(bytes, 15);
    // Judged from the fixed part alone, before the rest arrives: a length of 513 makes 529, over
    // the 528 allowed, and is refused at once instead of waited for.
    if ((command & v2_version_bits) != v2_version || (command != v2_local && command != v2_proxy) ||
        v2_fixed + rest > proxy_header_most) {
        return invalid();
    }
    if (bytes.size() < v2_fixed + rest) {
        return {};
    }
    const std::size_t length = v2_fixed + rest;
    // A LOCAL header is valid whatever its family; a PROXY one without a usable address passes
    // only with family 0, and any other family is refused.
    if (command == v2_local || (family != v2_tcp4 && family != v2_tcp6)) {
        // The balancer's own connection, or one from a family with no network to count.
        return command == v2_local || family == 0 ? ProxyHeader{State::valid, length, {}}
                                                  : invalid();
    }
    const bool ipv4 = family == v2_tcp4;
    // REST may be longer than the addresses, never shorter. With the size check above, this keeps
    // every offset below inside BYTES.
    if (rest < (ipv4 ? v2_ipv4_addresses : v2_ipv6_addresses)) {
        return invalid();
    }
    const std::size_t address_size = ipv4 ? sizeof(in_addr) : sizeof(in6_addr);
    // The source port follows both addresses: at 16 + 8 = 24 for IPv4, at 16 + 32 = 48 for IPv6.
    const std::size_t port_at = v2_fixed + (2 * address_size);
    const auto source_port = static_cast<std::uint16_t>(
        std::uint16_t{byte_at(bytes, port_at)} << byte_bits | byte_at(bytes, port_at + 1));
    sockaddr_storage source{};
    if (ipv4) {
        sockaddr_in ipv4_source{};
        ipv4_source.sin_family = AF_INET;
        // The port was put together as a number, so it goes back to network order here; the
        // address is copied as it came, already in that order.
        ipv4_source.sin_port = htons(source_port);
        std::memcpy(&ipv4_source.sin_addr, &bytes.at(v2_fixed), address_size);
        std::memcpy(&source, &ipv4_source, sizeof ipv4_source);
    } else {
        sockaddr_in6 ipv6_source{};
        ipv6_source.sin6_family = AF_INET6;
        ipv6_source.sin6_port = htons(source_port);
        std::memcpy(&ipv6_source.sin6_addr, &bytes.at(v2_fixed), address_size);
        std::memcpy(&source, &ipv6_source, sizeof ipv6_source);
    }
    return {State::valid, length, source};
}
} // namespace

ProxyHeader proxy_header(std::string_view bytes)
{
    if (bytes.empty()) {
        return {};
    }
    // The two starts differ in their first byte, so BYTES can match one at most. Nothing is kept
    // between calls: a short match is incomplete, and the caller asks again with more bytes.
    if (may_begin(bytes, v1_start)) {
        return bytes.size() < v1_start.size() ? ProxyHeader{} : version1(bytes);
    }
    if (may_begin(bytes, v2_signature)) {
        return bytes.size() < v2_signature.size() ? ProxyHeader{} : version2(bytes);
    }
    return invalid();
}
