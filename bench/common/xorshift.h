// The benchmark generators' pseudo-random numbers (xorshift64): the same
// sequence from the same state on every run and every machine.
#pragma once

#include <cstdint>

struct XorShift {
    uint64_t s = 0x9e3779b97f4a7c15ULL;

    XorShift() = default;
    // A state of 0 would stay 0: it becomes 1.
    explicit XorShift(uint64_t state) : s(state == 0 ? 1 : state) {}

    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
};
