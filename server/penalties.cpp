// Penalties of networks whose visitors were cut.
#include "penalties.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {
// A record is forgotten once what it earned has faded below this share of one cut.
constexpr double forgotten = 0.125;
} // namespace

Penalties::Penalties(Terms terms, std::size_t capacity)
    : step_(terms.step), most_(terms.most), records_(capacity)
{
}

double Penalties::faded(const Record &record, Clock::time_point now) const
{
    const std::chrono::duration<double> age = now - record.at;
    return record.cuts * std::exp2(-age / most_);
}

// The weakest is the one whose penalty ends first among those that earned least: a network
// refused now keeps its record before one whose penalty has passed.
void Penalties::forget_weakest(Clock::time_point now)
{
    std::optional<Network> weakest;
    bool weakest_refused = true;
    double weakest_cuts = 0;
    records_.for_each([&](const Network &network, const Record &record) {
        const bool refused_now = now < record.until;
        const double cuts = faded(record, now);
        if (!weakest || (weakest_refused && !refused_now) ||
            (weakest_refused == refused_now && cuts < weakest_cuts)) {
            weakest = network;
            weakest_refused = refused_now;
            weakest_cuts = cuts;
        }
    });
    if (weakest) {
        records_.erase(*weakest);
    }
}

void Penalties::cut(const Network &network, Clock::time_point now, double share)
{
    if (records_.find(network) == nullptr && records_.full()) {
        forget_weakest(now);
    }
    Record *const record = records_.insert(network, Record{0, now, now});
    if (record == nullptr) {
        return; // a table of no room at all
    }
    record->cuts = faded(*record, now) + share;
    record->at = now;
    // Short of one whole cut, nothing is refused yet.
    if (record->cuts >= 1) {
        const auto penalty = std::min(most_, step_ * record->cuts);
        record->until =
            std::max(record->until, now + std::chrono::duration_cast<Clock::duration>(penalty));
    }
}

bool Penalties::refused(const Network &network, Clock::time_point now) const
{
    const Record *const record = records_.find(network);
    return record != nullptr && now < record->until;
}

void Penalties::expire(Clock::time_point now)
{
    records_.erase_if([&](const Network &, const Record &record) {
        return now >= record.until && faded(record, now) < forgotten;
    });
}

std::size_t Penalties::penalised(Clock::time_point now) const
{
    std::size_t count = 0;
    records_.for_each(
        [&](const Network &, const Record &record) { count += now < record.until ? 1U : 0U; });
    return count;
}
