// Scratch arrays for work on a whole graph at once (sorting a batch of edges, its slot arrays).
//
// Large ones are mapped from the system directly instead of coming from the heap: freed, they go
// straight back. From the heap, megabytes of short-lived arrays end up between records that stay
// (the allocator's mmap threshold has usually grown past their size by then), and the process
// keeps that memory for good.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define KESTRUM_SCRATCH_MMAP 1
#endif

namespace kestrum_scratch {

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

}  // namespace kestrum_scratch
