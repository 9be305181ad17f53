#include "util/glob.hpp"

#include <optional>

#include "util/quote.hpp"

namespace lb {

namespace {

// A pattern is matched chunk by chunk: a chunk is a run without "*" outside
// a class, and `star` tells whether "*"s came before it.
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size() && (inClass || pattern[i] != '*'); ++i) {
    switch (pattern[i]) {
      case '\\':
        if (i + 1 < pattern.size()) ++i;  // a lone trailing backslash is reported by matchChunk
        break;
      case '[':
        inClass = true;
        break;
      case ']':
        inClass = false;
        break;
      default:
        break;
    }
  }
  c.text = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One rune of a class, possibly escaped. A class must still be open after it.
std::optional<char32_t> classRune(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  const Rune r = decodeRune(chunk, 0);
  if (!r.valid()) return std::nullopt;
  chunk.remove_prefix(r.size);
  if (chunk.empty()) return std::nullopt;
  return r.value;
}

// Reads a class from just after its "[" up to and including its "]", and
// tells whether `r` belongs to it; nullopt when the class is malformed.
std::optional<bool> matchClass(std::string_view& chunk, char32_t r) {
  const bool negated = !chunk.empty() && chunk[0] == '^';
  if (negated) chunk.remove_prefix(1);
  bool in = false;
  for (int ranges = 0;; ++ranges) {
    if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
      chunk.remove_prefix(1);
      return in != negated;
    }
    const std::optional<char32_t> lo = classRune(chunk);
    if (!lo) return std::nullopt;
    std::optional<char32_t> hi = lo;
    if (chunk[0] == '-') {
      chunk.remove_prefix(1);
      hi = classRune(chunk);
      if (!hi) return std::nullopt;
    }
    if (*lo <= r && r <= *hi) in = true;
  }
}

struct ChunkMatch {
  bool ok = false;
  bool malformed = false;
  std::string_view rest = {};  // what of the name follows the chunk's match
};

// Matches the chunk against the start of s. After a mismatch the rest of the
// chunk is still read, so that its syntax is checked either way.
ChunkMatch matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const Rune d = decodeRune(s, 0);
          r = d.value;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        const std::optional<bool> in = matchClass(chunk, r);
        if (!in) return {.malformed = true};
        if (!*in) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(decodeRune(s, 0).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {.malformed = true};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  return {.ok = true, .rest = s};
}

bool wellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    if (matchChunk(c.text, "").malformed) return false;
    pattern = c.rest;
  }
  return true;
}

// The pattern is well formed here. Each chunk takes its leftmost match: a
// later "*" can absorb what an earlier, shorter match left over, except
// that the last chunk has to reach the end of the name.
bool match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) return name.find('/') == std::string_view::npos;
    const auto fits = [&](const ChunkMatch& m) { return m.ok && (m.rest.empty() || !pattern.empty()); };
    ChunkMatch m = matchChunk(c.text, name);
    if (!fits(m) && c.star) {
      for (size_t skip = 1; skip <= name.size() && name[skip - 1] != '/' && !fits(m); ++skip) {
        m = matchChunk(c.text, name.substr(skip));
      }
    }
    if (!fits(m)) return false;
    name = m.rest;
  }
  return name.empty();
}

}  // namespace

const Error& errBadPattern() {
  static const Error err("syntax error in pattern");
  return err;
}

Result<bool> pathMatch(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return fail(errBadPattern());
  return match(pattern, name);
}

}  // namespace lb
