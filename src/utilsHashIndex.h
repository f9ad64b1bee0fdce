// The numbers of things kept elsewhere (0, 1, 2, ...), found by the hash of a
// key: an open-addressing table in one block, at least half of it free, so
// that finding one takes a probe or two into that block however many there
// are, and growing it moves the block alone, not the things.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace cli {
namespace utils {

class HashIndex {
public:
    // The number of the thing whose key has `hash` and for which
    // `same(number)` holds; without one, `next`, which is put in under
    // `hash`, and `added` true.
    template <typename Same>
    std::size_t findOrAdd(std::size_t hash, std::size_t next, bool& added, const Same& same) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.numberPlusOne == 0) {
                slot = Slot{hash, next + 1};
                ++count_;
                added = true;
                return next;
            }
            if (slot.hash == hash && same(slot.numberPlusOne - 1)) {
                added = false;
                return slot.numberPlusOne - 1;
            }
        }
    }
    void clear() {
        slots_.clear();
        count_ = 0;
    }

private:
    static constexpr std::size_t fewestSlots = 16;
    struct Slot {
        std::size_t hash = 0;
        std::size_t numberPlusOne = 0;  // 0: free
    };

    // Twice the slots, each number placed again by its kept hash.
    void grow() {
        std::vector<Slot> old(std::max(fewestSlots, slots_.size() * 2));
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.numberPlusOne == 0) continue;
            std::size_t at = slot.hash & mask;
            while (slots_[at].numberPlusOne != 0) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace utils
}  // namespace cli
