// A hash table of networks whose memory is all taken when it is made: the server's tables
// must not fail for want of memory while visitors come and go.
#pragma once

#include "network.h"

#include <cstddef>
#include <optional>
#include <vector>

// At most CAPACITY entries, in open addressing with linear probing over twice as many slots,
// so that a probe ends soon; an erased entry's followers move back into its place, so that
// no marker of a past entry lengthens the probes.
template <typename Value> class FixedMap {
  public:
    explicit FixedMap(std::size_t capacity) : capacity_(capacity), slots_(slots_for(capacity)) {}

    [[nodiscard]] std::size_t size() const
    {
        return size_;
    }
    [[nodiscard]] bool full() const
    {
        return size_ >= capacity_;
    }

    [[nodiscard]] Value *find(const Network &key)
    {
        Slot &slot = slots_[probe(key)];
        return slot.entry ? &slot.entry->value : nullptr;
    }
    [[nodiscard]] const Value *find(const Network &key) const
    {
        const Slot &slot = slots_[probe(key)];
        return slot.entry ? &slot.entry->value : nullptr;
    }

    // The entry of KEY, made with VALUE where there is none; none when the table is full.
    Value *insert(const Network &key, const Value &value)
    {
        Slot &slot = slots_[probe(key)];
        if (!slot.entry) {
            if (full()) {
                return nullptr;
            }
            slot.entry = Entry{key, value};
            ++size_;
        }
        return &slot.entry->value;
    }

    void erase(const Network &key)
    {
        std::size_t hole = probe(key);
        if (!slots_[hole].entry) {
            return;
        }
        slots_[hole].entry.reset();
        --size_;
        // Each follower up to the next empty slot moves into the hole unless its own home lies
        // cyclically between the hole and where it stands.
        for (std::size_t at = next(hole);; at = next(at)) {
            std::optional<Entry> &follower = slots_[at].entry;
            if (!follower) {
                return;
            }
            const std::size_t home = home_of(follower->key);
            const bool stays = hole <= at ? hole < home && home <= at : hole < home || home <= at;
            if (!stays) {
                slots_[hole].entry = follower;
                follower.reset();
                hole = at;
            }
        }
    }

    template <typename Visit> void for_each(Visit visit) const
    {
        for (const Slot &slot : slots_) {
            if (slot.entry) {
                visit(slot.entry->key, slot.entry->value);
            }
        }
    }

    // Calls VISIT with each key and its value; an entry for which it returns true is erased.
    template <typename Visit> void erase_if(Visit visit)
    {
        for (std::size_t at = 0; at < slots_.size(); ++at) {
            // An erased entry's follower may move into its slot: that one is visited too.
            for (;;) {
                std::optional<Entry> &entry = slots_[at].entry;
                if (!entry || !visit(entry->key, entry->value)) {
                    break;
                }
                const Network key = entry->key;
                erase(key);
            }
        }
    }

  private:
    struct Entry {
        Network key;
        Value value;
    };
    struct Slot {
        std::optional<Entry> entry;
    };

    static std::size_t slots_for(std::size_t capacity)
    {
        std::size_t count = 1;
        while (count < 2 * capacity + 1) {
            count *= 2;
        }
        return count;
    }
    [[nodiscard]] std::size_t home_of(const Network &key) const
    {
        return NetworkHash{}(key) & (slots_.size() - 1);
    }
    [[nodiscard]] std::size_t next(std::size_t at) const
    {
        return (at + 1) & (slots_.size() - 1);
    }
    // The slot that holds KEY, or the empty one where it would go.
    [[nodiscard]] std::size_t probe(const Network &key) const
    {
        for (std::size_t at = home_of(key);; at = next(at)) {
            const std::optional<Entry> &entry = slots_[at].entry;
            if (!entry || entry->key == key) {
                return at;
            }
        }
    }

    std::size_t capacity_;
    std::size_t size_ = 0;
    std::vector<Slot> slots_;
};
