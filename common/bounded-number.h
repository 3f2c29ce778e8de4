// A number written in decimal within bounds, as the programs' options and the texts they
// read give one.
#pragma once

#include <charconv>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

namespace common {

// The whole of TEXT as a number from LEAST to MOST, or nothing: decimal digits, for a
// floating-point Number with a fraction or an exponent too; no sign and no blank, and a
// number too large for Number is refused, not wrapped.
template <typename Number>
std::optional<Number> bounded_number(std::string_view text, Number least, Number most)
{
    // A sign is refused even where the bounds would take what it makes, such as "-0".
    if (text.empty() || text.front() == '-') {
        return std::nullopt;
    }
    Number value{};
    // from_chars is given the end, so the view needs no terminating null.
    const char *const begin = text.data();
    const char *const end = std::next(begin, static_cast<std::ptrdiff_t>(text.size()));
    const auto [stop, error] = std::from_chars(begin, end, value);
    // Asked as "within", so that a NaN, which is neither below nor above, is refused.
    if (error != std::errc() || stop != end || !(value >= least && value <= most)) {
        return std::nullopt;
    }
    return value;
}

} // namespace common
