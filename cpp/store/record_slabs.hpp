// Node and edge records carved from slabs that the store owns, used only inside the store
// (kestrum_impl.cpp).
//
// One heap block per record costs a malloc header and rounding (an edge record of 56 bytes takes
// a 64-byte chunk) and scatters the records of one list over the heap. A pool hands out records
// of one size from slabs it allocates itself: records freed by a removal go to a free list, and
// the next record comes from that list first, then from the current slab, then from a new slab.
// A new slab doubles the size of the last one up to kLargestSlab; slabs from kHugeSlab on are
// mapped aligned to huge pages and asked to be backed by them, which spares the PageRank kernel
// most of its TLB misses when it gathers a node's in-edges from all over the store.
//
// Records never move. A pool gives its slabs back only all at once (release_all, at the store's
// clear and end): a store that shrinks keeps its slabs, and its later additions of the same kind
// reuse the freed records.
//
// Under AddressSanitizer, free records and the unused rest of a slab are poisoned, so that a
// stale pointer into a slab is still reported as a use after free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define KESTRUM_SLAB_MMAP 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUM_SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUM_SLAB_ASAN 1
#endif
#endif
#if defined(KESTRUM_SLAB_ASAN) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#define KESTRUM_SLAB_POISON 1
#endif

#include "scratch.hpp"

namespace tarnis::store::slab {

constexpr size_t kFirstSlab = 1024;          // bytes of a pool's first slab
constexpr size_t kLargestSlab = 8u << 20;    // slabs stop doubling here (a batch may need one larger)
constexpr size_t kHugeSlab = 2u << 20;       // the huge page size: larger slabs are aligned to it
constexpr size_t kMapFrom = common::scratch::kMapFrom;  // smaller slabs come from the heap

inline void poison(void *p, size_t n) noexcept {
#ifdef KESTRUM_SLAB_POISON
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

inline void unpoison(void *p, size_t n) noexcept {
#ifdef KESTRUM_SLAB_POISON
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

inline size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A block of `bytes` (rounded up to what the block really holds) for a slab: from the heap when
// small, else mapped from the system, at a huge page boundary and asking for huge pages when it
// spans at least one. std::bad_alloc when none is to be had.
struct SlabMemory {
    char *base = nullptr;
    size_t bytes = 0;
    bool mapped = false;

    static SlabMemory get(size_t bytes) {
#ifdef KESTRUM_SLAB_MMAP
        if (bytes >= kMapFrom) {
            const bool huge = bytes >= kHugeSlab;
            bytes = round_up(bytes, huge ? kHugeSlab : static_cast<size_t>(sysconf(_SC_PAGESIZE)));
            // Mapped with room to slide up to the next huge page boundary; the slack is unmapped.
            const size_t span = huge ? bytes + kHugeSlab : bytes;
            void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            char *at = static_cast<char *>(p);
            if (huge) {
                char *aligned = reinterpret_cast<char *>(round_up(reinterpret_cast<uintptr_t>(at), kHugeSlab));
                if (aligned > at) munmap(at, static_cast<size_t>(aligned - at));
                if (size_t tail = static_cast<size_t>(at + span - (aligned + bytes))) munmap(aligned + bytes, tail);
                at = aligned;
#ifdef MADV_HUGEPAGE
                madvise(at, bytes, MADV_HUGEPAGE);  // only advice: without huge pages the slab works the same
#endif
            }
            return {at, bytes, true};
        }
#endif
        return {static_cast<char *>(::operator new(bytes)), bytes, false};
    }

    void put() noexcept {
        unpoison(base, bytes);  // the next owner of these addresses starts clean
#ifdef KESTRUM_SLAB_MMAP
        if (mapped) {
            munmap(base, bytes);
            return;
        }
#endif
        ::operator delete(base);
    }
};

// Records of one size, handed out and taken back as raw memory.
class Pool {
  public:
    explicit Pool(size_t record_bytes) noexcept : rec_(record_bytes) {}
    ~Pool() { release_all(); }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Memory for one record; std::bad_alloc (nothing changed) when a new slab cannot be had.
    void *take() {
        if (!free_ && room() < rec_) grow(1);
        return take_reserved();
    }

    // Makes sure the next n take() calls cannot fail, by adding a slab now if they need one.
    void reserve(size_t n) {
        if (n > available()) grow(n - available());
    }

    void give(void *p) noexcept {
        unpoison(p, sizeof(Free));
        static_cast<Free *>(p)->next = free_;
        free_ = static_cast<Free *>(p);
        poison(p, rec_);
        ++free_count_;
        --in_use_;
    }

    // Frees every slab: all records, live or not, are gone.
    void release_all() noexcept {
        for (SlabMemory &s : slabs_) s.put();
        std::vector<SlabMemory>().swap(slabs_);
        free_ = nullptr;
        bump_ = end_ = nullptr;
        free_count_ = in_use_ = 0;
        next_bytes_ = kFirstSlab;
    }

    size_t in_use() const noexcept { return in_use_; }
    size_t free_records() const noexcept { return free_count_; }
    size_t slab_count() const noexcept { return slabs_.size(); }
    size_t slab_bytes() const noexcept {
        size_t b = 0;
        for (const SlabMemory &s : slabs_) b += s.bytes;
        return b;
    }

  private:
    struct Free {
        Free *next;
    };

    size_t room() const noexcept { return static_cast<size_t>(end_ - bump_); }  // bytes left in the current slab
    size_t available() const noexcept { return free_count_ + room() / rec_; }

    void *take_reserved() noexcept {
        void *p;
        if (free_) {
            p = free_;
            unpoison(p, rec_);
            free_ = free_->next;
            --free_count_;
        } else {
            p = bump_;
            unpoison(p, rec_);
            bump_ += rec_;
        }
        ++in_use_;
        return p;
    }

    // A new slab with room for at least `records` more, which becomes the current one. The rest
    // of the old one goes to the free list, last record first, so that it is taken in address
    // order before the new slab.
    void grow(size_t records) {
        slabs_.reserve(slabs_.size() + 1);
        const size_t want = records > SIZE_MAX / rec_ ? SIZE_MAX : records * rec_;
        if (want > SIZE_MAX - kHugeSlab * 2) throw std::bad_alloc();
        SlabMemory s = SlabMemory::get(std::max(next_bytes_, want));
        poison(s.base, s.bytes);
        slabs_.push_back(s);  // cannot throw: reserved above
        while (room() >= rec_) {
            end_ -= rec_;
            ++in_use_;  // give() counts the record as one handed out before
            give(end_);
        }
        bump_ = s.base;
        end_ = s.base + s.bytes;
        next_bytes_ = std::min(next_bytes_ * 2, kLargestSlab);
    }

    size_t rec_;
    Free *free_ = nullptr;
    size_t free_count_ = 0;
    size_t in_use_ = 0;
    char *bump_ = nullptr;  // the current slab's unused rest
    char *end_ = nullptr;
    std::vector<SlabMemory> slabs_;
    size_t next_bytes_ = kFirstSlab;
};

// A pool of T records, which are constructed in place and need no destructor run.
template <class T>
class RecordPool : public Pool {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= alignof(std::max_align_t) &&
                  sizeof(T) % alignof(T) == 0 && sizeof(T) >= sizeof(void *));

  public:
    RecordPool() noexcept : Pool(sizeof(T)) {}

    template <class... Args>
    T *make(Args &&...args) {
        return new (take()) T(std::forward<Args>(args)...);
    }
    void destroy(T *p) noexcept { give(p); }
};

// A record not yet linked anywhere: given back to its pool unless released.
template <class T>
class Taken {
  public:
    template <class... Args>
    explicit Taken(RecordPool<T> &pool, Args &&...args) : pool_(pool), p_(pool.make(std::forward<Args>(args)...)) {}
    ~Taken() {
        if (p_) pool_.destroy(p_);
    }
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;

    T *get() const noexcept { return p_; }
    T *release() noexcept { return std::exchange(p_, nullptr); }

  private:
    RecordPool<T> &pool_;
    T *p_;
};

}  // namespace tarnis::store::slab
