// Penalties of networks whose visitors were cut.
#include "penalties.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
// A record is forgotten once what it earned has faded below this share of one cut.
constexpr double forgotten = 0.125;
} // namespace

Penalties::Penalties(Terms terms, std::size_t capacity)
    : step_(terms.step), most_(terms.most), records_(capacity)
{
    heap_.reserve(capacity);
}

double Penalties::faded(const Record &record, Clock::time_point now) const
{
    const std::chrono::duration<double> age = now - record.at;
    // The half-life is most_: at 600 seconds, 3 cuts recorded 600 seconds ago are worth 1.5 now.
    return record.cuts * std::exp2(-age / most_);
}

double Penalties::strength(const Record &record) const
{
    const std::chrono::duration<double> since = record.at.time_since_epoch();
    return std::log2(record.cuts) + (since / most_);
}

double Penalties::strength_at(std::size_t at)
{
    return records_.find(heap_[at])->strength;
}

void Penalties::heap_swap(std::size_t one, std::size_t other)
{
    std::swap(heap_[one], heap_[other]);
    records_.find(heap_[one])->heap_at = one;
    records_.find(heap_[other])->heap_at = other;
}

// Moves the entry at AT up or down to where its strength puts it.
void Penalties::heap_place(std::size_t at)
{
    while (at > 0 && strength_at(at) < strength_at((at - 1) / 2)) {
        heap_swap(at, (at - 1) / 2);
        at = (at - 1) / 2;
    }
    for (;;) {
        std::size_t least = at;
        for (const std::size_t child : {(2 * at) + 1, (2 * at) + 2}) {
            if (child < heap_.size() && strength_at(child) < strength_at(least)) {
                least = child;
            }
        }
        if (least == at) {
            return;
        }
        heap_swap(at, least);
        at = least;
    }
}

void Penalties::heap_remove(std::size_t at)
{
    const std::size_t last = heap_.size() - 1;
    if (at != last) {
        heap_swap(at, last);
    }
    heap_.pop_back();
    if (at < heap_.size()) {
        heap_place(at);
    }
}

void Penalties::cut(const Network &network, Clock::time_point now, double share)
{
    if (records_.find(network) == nullptr && records_.full()) {
        // The weakest makes room: the new cut is never the one ignored.
        const Network weakest = heap_.front();
        heap_remove(0);
        records_.erase(weakest);
    }
    Record *record = records_.find(network);
    if (record == nullptr) {
        // Refused from no time at all: another loop's clock may read a little behind this
        // one's, and a share short of one cut refuses no one.
        record = records_.insert(network, Record{0, now, Clock::time_point{}, 0, heap_.size()});
        if (record == nullptr) {
            return; // a table of no room at all
        }
        heap_.push_back(network);
    }
    record->cuts = faded(*record, now) + share;
    record->at = now;
    record->strength = strength(*record);
    // Short of one whole cut, nothing is refused yet.
    if (record->cuts >= 1) {
        const auto penalty = std::min(most_, step_ * record->cuts);
        record->until =
            std::max(record->until, now + std::chrono::duration_cast<Clock::duration>(penalty));
    }
    heap_place(record->heap_at);
}

bool Penalties::refused(const Network &network, Clock::time_point now) const
{
    // Mostly no network is penalised: then the table, large and cold, is not looked into.
    if (records_.size() == 0) {
        return false;
    }
    const Record *const record = records_.find(network);
    return record != nullptr && now < record->until;
}

void Penalties::expire(Clock::time_point now)
{
    records_.erase_if([&](const Network &, const Record &record) {
        const bool gone = now >= record.until && faded(record, now) < forgotten;
        if (gone) {
            heap_remove(record.heap_at);
        }
        return gone;
    });
}

std::size_t Penalties::penalised(Clock::time_point now) const
{
    std::size_t count = 0;
    records_.for_each(
        [&](const Network &, const Record &record) { count += now < record.until ? 1U : 0U; });
    return count;
}
