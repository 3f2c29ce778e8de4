// Groups visitors' addresses by network, for the limit per network, and matches them with
// prefixes.
#include "network.h"

#include "bounded-number.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string>

namespace {
// libstdc++ hashes an integer to itself: a visitor who picks the prefixes could pile them
// into one bucket. Hashed with a key drawn at start-up, they cannot be aimed.
const std::uint64_t hash_key = [] {
    std::random_device source;
    return std::uniform_int_distribution<std::uint64_t>{}(source);
}();

// A /64, and where an IPv4 address mapped into IPv6 begins.
constexpr std::size_t prefix_bytes = 8;
constexpr std::size_t mapped_at = 12;
constexpr std::size_t ipv4_bytes = 4;

template <std::size_t N>
std::uint64_t big_endian(const std::array<unsigned char, N> &bytes, std::size_t from,
                         std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        value = value << static_cast<unsigned>(CHAR_BIT) | bytes.at(i);
    }
    return value;
}

// The address's bytes, an IPv4 one (also mapped into IPv6) in the first four.
struct Bytes {
    bool ipv6 = false;
    std::array<unsigned char, ipv6_address_bytes> bytes{};
};

// Every family but AF_INET is read as IPv6, so callers must pass one of the two.
Bytes bytes_of(const sockaddr_storage &address)
{
    Bytes found;
    if (address.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        std::memcpy(found.bytes.data(), &ipv4.sin_addr, ipv4_bytes);
        return found;
    }
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &address, sizeof ipv6);
    std::memcpy(found.bytes.data(), &ipv6.sin6_addr, found.bytes.size());
    if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
        std::memmove(found.bytes.data(), &found.bytes.at(mapped_at), ipv4_bytes);
        std::memset(&found.bytes.at(ipv4_bytes), 0, found.bytes.size() - ipv4_bytes);
    } else {
        found.ipv6 = true;
    }
    return found;
}

// Bit 0 is the top bit of the first byte, as prefix lengths count: AT 10 is byte 1 shifted right
// by 5. AT must be below 128, or at() throws.
bool bit(const std::array<unsigned char, ipv6_address_bytes> &bytes, unsigned at)
{
    constexpr unsigned top = CHAR_BIT - 1;
    return ((bytes.at(at / CHAR_BIT) >> (top - (at % CHAR_BIT))) & 1U) != 0;
}
} // namespace

std::size_t NetworkHash::operator()(const Network &network) const
{
    const std::array<std::uint64_t, 3> words = {
        hash_key, network.bits, (network.ipv6 ? 1U : 0U) | (network.site ? 2U : 0U)};
    std::array<char, sizeof words> bytes{};
    std::memcpy(bytes.data(), words.data(), sizeof words);
    return std::hash<std::string_view>{}(std::string_view(bytes.data(), bytes.size()));
}

Network network_of(const sockaddr_storage &address)
{
    const Bytes found = bytes_of(address);
    if (found.ipv6) {
        return {true, big_endian(found.bytes, 0, prefix_bytes)};
    }
    return {false, big_endian(found.bytes, 0, ipv4_bytes)};
}

Network site_of(const Network &network)
{
    // A /64 is 16 bits longer than its /48, an IPv4 address 8 bits longer than its /24.
    constexpr unsigned ipv6_host_bits = 16;
    constexpr unsigned ipv4_host_bits = 8;
    return {network.ipv6, network.bits >> (network.ipv6 ? ipv6_host_bits : ipv4_host_bits), true};
}

std::optional<Prefix> prefix_of(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    Prefix prefix;
    if (::inet_pton(AF_INET, address.c_str(), prefix.bytes.data()) == 1) {
        prefix.length = ipv4_bytes * CHAR_BIT;
    } else if (::inet_pton(AF_INET6, address.c_str(), prefix.bytes.data()) == 1) {
        prefix.ipv6 = true;
        prefix.length = prefix.bytes.size() * CHAR_BIT;
    } else {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        const std::optional<unsigned> length =
            common::bounded_number<unsigned>(text.substr(slash + 1), 0, prefix.length);
        if (!length) {
            return std::nullopt;
        }
        const unsigned whole = prefix.length;
        prefix.length = *length;
        for (unsigned at = *length; at < whole; ++at) {
            if (bit(prefix.bytes, at)) {
                return std::nullopt;
            }
        }
    }
    return prefix;
}

bool within(const sockaddr_storage &address, const Prefix &prefix)
{
    const Bytes found = bytes_of(address);
    if (found.ipv6 != prefix.ipv6) {
        return false;
    }
    for (unsigned at = 0; at < prefix.length; ++at) {
        if (bit(found.bytes, at) != bit(prefix.bytes, at)) {
            return false;
        }
    }
    return true;
}
