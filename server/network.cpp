// Groups visitors' addresses by network, for the limit per network.
#include "network.h"

#include <cstring>
#include <netinet/in.h>
#include <random>

namespace {
// libstdc++ hashes an integer to itself: a visitor who picks the prefixes could pile them
// into one bucket. Mixed with a key drawn at start-up, they cannot be aimed.
const std::uint64_t hash_key = [] {
    std::random_device source;
    return std::uint64_t{source()} << 32U | source();
}();

std::uint64_t big_endian(const unsigned char *bytes, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value << 8U | bytes[i];
    }
    return value;
}
} // namespace

std::size_t NetworkHash::operator()(const Network &network) const
{
    // The finaliser of SplitMix64, a bijection that spreads every bit of its input.
    std::uint64_t mixed = (network.bits ^ hash_key) + (network.ipv6 ? 0x9e3779b97f4a7c15U : 0U);
    mixed = (mixed ^ mixed >> 30U) * 0xbf58476d1ce4e5b9U;
    mixed = (mixed ^ mixed >> 27U) * 0x94d049bb133111ebU;
    return static_cast<std::size_t>(mixed ^ mixed >> 31U);
}

Network network_of(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        unsigned char bytes[4];
        std::memcpy(bytes, &ipv4.sin_addr, sizeof bytes);
        return {false, big_endian(bytes, sizeof bytes)};
    }
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &address, sizeof ipv6);
    const unsigned char *const bytes = ipv6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
        return {false, big_endian(bytes + 12, 4)};
    }
    return {true, big_endian(bytes, 8)};
}
