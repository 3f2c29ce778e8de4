// Penalties of networks whose visitors were cut.
#include "penalties.h"

#include <algorithm>
#include <cmath>

namespace {
// A record is forgotten once what it earned has faded below this share of one cut.
constexpr double forgotten = 0.125;
} // namespace

Penalties::Penalties(Terms terms, std::size_t capacity)
    : step_(terms.step), most_(terms.most), capacity_(capacity)
{
}

double Penalties::faded(const Record &record, Clock::time_point now) const
{
    const std::chrono::duration<double> age = now - record.at;
    // The half-life is most_: at 600 seconds, 3 cuts recorded 600 seconds ago are worth 1.5 now.
    return record.cuts * std::exp2(-age / most_);
}

void Penalties::cut(const Network &network, Clock::time_point now)
{
    auto found = records_.find(network);
    if (found == records_.end()) {
        // A full table turns away new networks only; one already in it goes on earning.
        if (records_.size() >= capacity_) {
            return;
        }
        found = records_.emplace(network, Record{0, now, now}).first;
    }
    Record &record = found->second;
    // This must precede the change of record.at, or the age would be 0 and nothing would fade.
    // With a step of 10 seconds, two cuts at the same moment earn 20.
    record.cuts = faded(record, now) + 1;
    record.at = now;
    const auto penalty = std::min(most_, step_ * record.cuts);
    record.until =
        std::max(record.until, now + std::chrono::duration_cast<Clock::duration>(penalty));
}

bool Penalties::refused(const Network &network, Clock::time_point now) const
{
    const auto found = records_.find(network);
    return found != records_.end() && now < found->second.until;
}

void Penalties::expire(Clock::time_point now)
{
    for (auto record = records_.begin(); record != records_.end();) {
        // Both must hold, so that a network let in again still has its past cuts counted. A single
        // cut falls below 0.125 just after three half-lives, 30 minutes at 600 seconds each.
        if (now >= record->second.until && faded(record->second, now) < forgotten) {
            record = records_.erase(record);
        } else {
            ++record;
        }
    }
}

std::size_t Penalties::penalised(Clock::time_point now) const
{
    return static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(),
                      [now](const auto &record) { return now < record.second.until; }));
}
