// Scratch arrays for work on a whole graph at once (sorting a batch of edges, its slot arrays).
//
// Large ones are mapped from the system directly instead of coming from the heap: freed, they go
// straight back. From the heap, megabytes of short-lived arrays end up between records that stay
// (the allocator's mmap threshold has usually grown past their size by then), and the process
// keeps that memory for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define KESTRUM_SCRATCH_MMAP 1
#endif

namespace tarnis::common::scratch {

constexpr std::size_t kMapFrom = 256 * 1024;  // bytes; smaller arrays come from the heap

template <class T>
struct Allocator {
    using value_type = T;

    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U> &) noexcept {}

    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
#ifdef KESTRUM_SCRATCH_MMAP
        if (bytes >= kMapFrom) {
            void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T *>(p);
        }
#endif
        return static_cast<T *>(::operator new(bytes));
    }

    void deallocate(T *p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
#ifdef KESTRUM_SCRATCH_MMAP
        if (bytes >= kMapFrom) {
            munmap(p, bytes);
            return;
        }
#endif
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const Allocator<U> &) const noexcept {
        return true;
    }
};

template <class T>
using vector = std::vector<T, Allocator<T>>;

// Arrays of several megabytes that are read and written at random places (scores by source slot,
// in-edge lists by destination): mapped at a 2 MB boundary, in whole 2 MB pieces, and advised to
// be backed by huge pages, which spares most address-translation misses and makes first touch
// several times faster (one fault per 2 MB instead of one per 4 KB). Where the system has no
// huge pages, they are plain mappings. The pages are faulted in when first written.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The bytes a huge mapping of `bytes` takes: whole 2 MB pieces.
inline std::size_t huge_length(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping of huge_length(bytes), 2 MB aligned; null when memory runs out (or no mapping here).
inline void *map_huge(std::size_t bytes) {
#ifdef KESTRUM_SCRATCH_MMAP
    const std::size_t length = huge_length(bytes);
    if (length < bytes || length + kHugePage < length) return nullptr;
    // Map 2 MB more than needed and cut the unaligned ends off.
    void *raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char *const start = static_cast<char *>(raw);
    char *const aligned = reinterpret_cast<char *>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
    if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
    char *const end = aligned + length;
    if (start + length + kHugePage > end) munmap(end, static_cast<std::size_t>(start + length + kHugePage - end));
#ifdef MADV_HUGEPAGE
    madvise(aligned, length, MADV_HUGEPAGE);
#endif
    return aligned;
#else
    (void)bytes;
    return nullptr;
#endif
}

inline void unmap_huge(void *p, std::size_t bytes) {
#ifdef KESTRUM_SCRATCH_MMAP
    if (p) munmap(p, huge_length(bytes));
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace tarnis::common::scratch
