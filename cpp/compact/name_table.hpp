// Node names of a compact graph: every name's UTF-8 bytes in one growing byte array, numbered in
// order of first appearance, with an open-addressing index from bytes to number. No object per
// name: about 8 bytes of offset, 32 of index and the name's own bytes each. An index entry holds
// where the name's bytes are, so that a lookup reads the entry and the bytes and nothing else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "keyed_hash.hpp"
#include "scratch.hpp"

namespace tarnis::compact {

class PieceReader;

class NameTable {
  public:
    static constexpr uint32_t kMaxNames = 0xFFFFFFFEu;

    NameTable() { offsets_.push_back(0); }

    uint32_t size() const { return static_cast<uint32_t>(offsets_.size() - 1); }

    std::string_view name(uint32_t id) const {
        return {bytes_.data() + offsets_[id], static_cast<size_t>(offsets_[id + 1] - offsets_[id])};
    }

    // The number of `s`, or -1 when it is no name of the table.
    int64_t find(std::string_view s) const {
        if (slots_.empty()) return -1;
        const uint64_t h = hash(s);
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (slot.id1 == 0) return -1;
            if (slot.tag == tag && equals(slot, s)) return slot.id1 - 1;
        }
    }

    // Asks for the index entry where a lookup of a name of hash `h` starts, ahead of the lookup, so
    // that the lookups of a line's two names wait for memory together rather than one by one.
    void prefetch(uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
    }

    // The number of `s`, which becomes the next number when `s` is new. `added` says which.
    uint32_t intern(std::string_view s, bool *added = nullptr) { return intern(s, hash(s), added); }
    // The same with hash(s) given.
    uint32_t intern(std::string_view s, uint64_t h, bool *added = nullptr) {
        if ((size_t{size()} + 1) * 2 > slots_.size()) grow();
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        size_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (slot.id1 == 0) break;
            if (slot.tag == tag && equals(slot, s)) {
                if (added) *added = false;
                return slot.id1 - 1;
            }
        }
        if (size() >= kMaxNames) throw std::length_error("more than 4294967294 nodes");
        const uint32_t id = size();
        const uint64_t at = bytes_.size();
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        offsets_.push_back(bytes_.size());
        slots_[i] = {place(at, s.size()), tag, id + 1};
        if (added) *added = true;
        return id;
    }

    // Bytes held.
    size_t bytes() const {
        return bytes_.capacity() + offsets_.capacity() * sizeof(uint64_t) + slots_.capacity() * sizeof(Slot);
    }

    // Forgets every name, keeping the memory for the next ones (a table read piece after piece).
    void clear() {
        bytes_.clear();
        offsets_.assign(1, 0);
        std::fill(slots_.begin(), slots_.end(), Slot{0, 0, 0});
    }

    // Gives back what growing left unused.
    void shrink() {
        bytes_.shrink_to_fit();
        offsets_.shrink_to_fit();
    }

    // Gives the index back for a while (find and intern must wait for index()): a graph being
    // built holds the most memory then, and the index is made again afterwards.
    void drop_index() {
        common::scratch::vector<Slot>().swap(slots_);
        mask_ = 0;
    }
    // Makes the index again after drop_index().
    void index() {
        if (!slots_.empty()) return;
        size_t cap = 1024;
        while (cap < (size_t{size()} + 1) * 2) cap *= 2;
        slots_.assign(cap, Slot{0, 0, 0});
        mask_ = cap - 1;
        for (uint32_t id = 0; id < size(); ++id) {
            const std::string_view s = name(id);
            const uint64_t h = hash(s);
            size_t i = h & mask_;
            while (slots_[i].id1 != 0) i = (i + 1) & mask_;
            slots_[i] = {place(offsets_[id], s.size()), static_cast<uint32_t>(h >> 32), id + 1};
        }
    }

    // Keyed, so that no file can be written whose names all probe from one slot (keyed_hash.hpp).
    static uint64_t hash(std::string_view s) { return common::keyed_hash::hash(s); }

  private:
    friend class PieceReader;  // indexes the names in stripes while merging pieces, and adds them
    struct Slot {
        uint64_t place;  // offset << 16 | length; length kLong: a longer name, measured by offsets_
        uint32_t tag;    // the hash's high half
        uint32_t id1;    // number + 1; 0 is empty
    };
    static constexpr uint64_t kLong = 0xFFFF;

    static uint64_t place(uint64_t at, size_t len) { return at << 16 | (len < kLong ? len : kLong); }

    bool equals(const Slot &slot, std::string_view s) const {
        const uint64_t len = slot.place & kLong;
        if (len == kLong) return name(slot.id1 - 1) == s;
        return len == s.size() && std::memcmp(bytes_.data() + (slot.place >> 16), s.data(), s.size()) == 0;
    }

    void grow() {
        const size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
        common::scratch::vector<Slot> next(cap, Slot{0, 0, 0});
        const size_t m = cap - 1;
        for (const Slot &slot : slots_) {
            if (slot.id1 == 0) continue;
            const uint64_t h = hash(name(slot.id1 - 1));
            size_t i = h & m;
            while (next[i].id1 != 0) i = (i + 1) & m;
            next[i] = slot;
        }
        slots_.swap(next);
        mask_ = m;
    }

    // Mapped apart from the heap when big (scratch.hpp), so that growing gives the old arrays back.
    common::scratch::vector<char> bytes_;
    common::scratch::vector<uint64_t> offsets_;  // name i is bytes_[offsets_[i], offsets_[i + 1])
    common::scratch::vector<Slot> slots_;
    size_t mask_ = 0;
};

}  // namespace tarnis::compact
