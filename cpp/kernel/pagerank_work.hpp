// What the PageRank kernel's sources share about its working area (pagerank.hpp): where its
// arrays come from and how a failure to get one is reported.
#pragma once

#include <cstddef>

#include "pagerank.hpp"

namespace tarnis::kernel::work {

// Prints `line` on stdout (before the exception appears) and throws std::bad_alloc.
[[noreturn]] void fail_alloc(const char *line);

// Gives an array of the area back.
void give_back(PagerankWork::Buffer &buf);

// Makes `buf` hold at least `bytes` (at least one). What it already holds is kept unless it is
// too small or more than twice the size, so an area holds about what its last call needed;
// arrays of several megabytes are huge-page mappings, faulted in on the area's threads. False
// when memory runs out; `buf` then holds nothing.
bool fit(const PagerankWork &w, PagerankWork::Buffer &buf, size_t bytes);

template <class T>
T *as(const PagerankWork::Buffer &buf) {
    return static_cast<T *>(buf.p);
}

}  // namespace tarnis::kernel::work
