// The counts for `systemctl status` as they change, at most once a second, and in the
// journal at most once a minute; no address, ever.
#pragma once

#include "places.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class Report {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Report(const Places &places) : places_(places) {}
    // FINAL: the server is stopping, and the counts go to the journal whatever the interval.
    void tell(Clock::time_point now, bool final);

  private:
    static constexpr std::size_t kinds = 6; // of count
    using Snapshot = std::array<std::uint64_t, kinds>;

    const Places &places_;
    Snapshot notified_{};
    Snapshot logged_{};
    std::optional<Clock::time_point> logged_at_;
};
