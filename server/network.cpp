// Groups visitors' addresses by network, for the limit per network.
#include "network.h"

#include <array>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string_view>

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
} // namespace

std::size_t NetworkHash::operator()(const Network &network) const
{
    const std::array<std::uint64_t, 3> words = {hash_key, network.bits, network.ipv6 ? 1U : 0U};
    std::array<char, sizeof words> bytes{};
    std::memcpy(bytes.data(), words.data(), sizeof words);
    return std::hash<std::string_view>{}(std::string_view(bytes.data(), bytes.size()));
}

Network network_of(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        std::array<unsigned char, sizeof ipv4.sin_addr> bytes{};
        std::memcpy(bytes.data(), &ipv4.sin_addr, bytes.size());
        return {false, big_endian(bytes, 0, bytes.size())};
    }
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &address, sizeof ipv6);
    std::array<unsigned char, sizeof ipv6.sin6_addr> bytes{};
    std::memcpy(bytes.data(), &ipv6.sin6_addr, bytes.size());
    if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
        return {false, big_endian(bytes, mapped_at, bytes.size() - mapped_at)};
    }
    return {true, big_endian(bytes, 0, prefix_bytes)};
}
