// The network a visitor's address counts against: one IPv4 address, or one IPv6 /64, the
// least that a single site is usually given; the wider site it lies in, an IPv4 /24 or an
// IPv6 /48; and the prefixes of trusted balancers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/socket.h>

struct Network {
    bool ipv6 = false;
    std::uint64_t bits = 0; // the IPv4 address, or the /64's prefix; a site's own bits
    bool site = false;
};

inline bool operator==(const Network &one, const Network &other)
{
    return one.ipv6 == other.ipv6 && one.bits == other.bits && one.site == other.site;
}

struct NetworkHash {
    std::size_t operator()(const Network &network) const;
};

// An IPv4 address mapped into IPv6, as a dual-stack socket gives it, counts as that IPv4
// address.
Network network_of(const sockaddr_storage &address);
// The /24 of an IPv4 network, the /48 of an IPv6 one: what one site is usually given.
Network site_of(const Network &network);

// An address prefix such as 127.0.0.1/32 or ::1/128; an IPv4 prefix also matches the same
// addresses mapped into IPv6.
constexpr std::size_t ipv6_address_bytes = 16;

struct Prefix {
    bool ipv6 = false;
    std::array<unsigned char, ipv6_address_bytes> bytes{};
    unsigned length = 0;
};

// ADDRESS/LENGTH; an address alone is the whole address. Bits past the length must be 0.
std::optional<Prefix> prefix_of(std::string_view text);
bool within(const sockaddr_storage &address, const Prefix &prefix);
