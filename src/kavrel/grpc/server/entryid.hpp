// The ids of the publisher's entries: random (version 4) UUIDs, made without a
// system call per id. No Python here.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

namespace entryid {

// Bumped in a forked child, so it never repeats its parent's ids.
inline std::atomic<unsigned> fork_generation{0};

// Appends a random (version 4) UUID in canonical text form.
inline void append_uuid4(std::string& out) {
    thread_local std::mt19937_64 rng;
    thread_local unsigned seeded_for = ~0u;
    unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (seeded_for != generation) {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        rng.seed(seq);
        seeded_for = generation;
    }
    uint8_t b[16];
    uint64_t hi = rng(), lo = rng();
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<uint8_t>(hi >> (8 * i));
        b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    char buf[36];
    int pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[pos++] = '-';
        buf[pos++] = hex[b[i] >> 4];
        buf[pos++] = hex[b[i] & 0x0f];
    }
    out.append(buf, sizeof buf);
}

}  // namespace entryid
