// The hash of the native name tables (the compact graph's names, the GraphML scanners' ids):
// SipHash-1-3 under a key drawn at random once per process.
//
// A table that probes from hash & mask can be flooded by names that share a hash: each new one
// walks past all the earlier ones, and a file of n such names costs n^2. A hash without a key
// (or one whose steps can be run backwards from a chosen value) lets anyone write that file;
// under a secret random key no one can tell which names collide. What the tables give out never
// depends on the key: names are numbered in order of first appearance, and slots are only a
// way to find them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace tarnis::common::keyed_hash {

struct Key {
    uint64_t k0, k1;
};

// 16 bytes from the kernel; should it have none to give, what differs between processes and
// runs (the clock, the process id, where this code and the stack were mapped) instead.
inline Key draw_key() {
    Key key{};
    unsigned char *p = reinterpret_cast<unsigned char *>(&key);
    size_t got = 0;
    while (got < sizeof(key)) {
        const ssize_t n = getrandom(p + got, sizeof(key) - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof(key)) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t local = reinterpret_cast<uintptr_t>(&ts);
        key.k0 ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
        key.k1 ^= static_cast<uint64_t>(ts.tv_sec) ^ local ^ reinterpret_cast<uintptr_t>(&draw_key);
    }
    return key;
}

// This process's key (one per module that includes this, drawn as the module loads).
inline const Key g_key = draw_key();

namespace detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace detail

// SipHash-1-3 of the bytes under `key` (one compression round a word, three to finish).
inline uint64_t siphash13(const char *s, size_t n, const Key &key) {
    detail::State st{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
                     key.k1 ^ 0x7465646279746573ull};
    const char *p = s;
    size_t left = n;
    for (; left >= 8; p += 8, left -= 8) {
        uint64_t m;
        std::memcpy(&m, p, 8);
        st.absorb(m);
    }
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t j = 0; j < left; ++j) last |= uint64_t{static_cast<unsigned char>(p[j])} << (8 * j);
    st.absorb(last);
    st.v2 ^= 0xff;
    st.round();
    st.round();
    st.round();
    return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

// The tables' hash: under this process's key.
inline uint64_t hash(const char *s, size_t n) { return siphash13(s, n, g_key); }
inline uint64_t hash(std::string_view s) { return siphash13(s.data(), s.size(), g_key); }

}  // namespace tarnis::common::keyed_hash
