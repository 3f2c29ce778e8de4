// The PROXY protocol's header, versions 1 and 2, with which a load balancer in front tells
// the server whom a connection is from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/socket.h>

// The most a header may take: version 1's longest line, or version 2's fixed part and its
// addresses with room for a few of the balancer's additions.
constexpr std::size_t proxy_header_most = 16 + 512;

struct ProxyHeader {
    enum class State : std::uint8_t { incomplete, valid, invalid } state = State::incomplete;
    std::size_t length = 0; // of a valid header, the bytes before the visitor's own
    // The visitor's address; none where the balancer speaks for itself (its own health
    // checks, a LOCAL or UNKNOWN header).
    std::optional<sockaddr_storage> source;
};

// The header at the start of BYTES, all of the connection's bytes so far.
ProxyHeader proxy_header(std::string_view bytes);
