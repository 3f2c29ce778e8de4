// The network a visitor's address counts against: one IPv4 address, or one IPv6 /64, the
// least that a single site is usually given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct Network {
    bool ipv6 = false;
    std::uint64_t bits = 0; // the IPv4 address, or the /64's prefix

    bool operator==(const Network &other) const
    {
        return ipv6 == other.ipv6 && bits == other.bits;
    }
};

struct NetworkHash {
    std::size_t operator()(const Network &network) const;
};

// An IPv4 address mapped into IPv6, as a dual-stack socket gives it, counts as that IPv4
// address.
Network network_of(const sockaddr_storage &address);
