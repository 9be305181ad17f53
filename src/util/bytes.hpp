#pragma once
// Tests on eight bytes of text at once, for the loops that look at every
// byte of a value or a record. A word is loaded with its first byte lowest;
// a test flags the high bit of each byte it finds. Bytes above a flagged one
// may be flagged too (a borrow runs upwards), so only the lowest flag is
// exact: firstFlagged gives that one.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lb::bytes {

static_assert(std::endian::native == std::endian::little, "the words are read with their first byte lowest");

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr uint64_t everyByte(unsigned char c) { return uint64_t{0x0101010101010101} * c; }

// Bytes that are zero (a zero byte is the only one whose subtraction
// borrows into a byte with its high bit clear).
inline uint64_t zero(uint64_t w) { return (w - everyByte(1)) & ~w & everyByte(0x80); }

inline uint64_t equal(uint64_t w, unsigned char c) { return zero(w ^ everyByte(c)); }

// Bytes below n, for n up to 0x80.
inline uint64_t below(uint64_t w, unsigned char n) { return (w - everyByte(n)) & ~w & everyByte(0x80); }

// Bytes of 0x80 and above: not ASCII.
inline uint64_t high(uint64_t w) { return w & everyByte(0x80); }

// Bytes that end a run of JSON string text that stands for itself: controls,
// bytes beyond ASCII, the quote and the backslash.
inline uint64_t stringStops(uint64_t w) { return below(w, 0x20) | high(w) | equal(w, '"') | equal(w, '\\'); }

// The offset of the first flagged byte; `flags` is not zero.
inline size_t firstFlagged(uint64_t flags) { return static_cast<size_t>(std::countr_zero(flags)) / 8; }

}  // namespace lb::bytes
