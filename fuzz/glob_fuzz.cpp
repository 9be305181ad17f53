// Spec keys are matched against the watcher's pattern. Input: pattern, a NUL
// byte, name. Beyond not crashing: a pattern is malformed whatever the name,
// a fully escaped name matches itself, and on the plain wildcards the matcher
// agrees with the C library's fnmatch(FNM_PATHNAME).

#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/glob.hpp"

namespace {

bool onlyOf(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

std::string escaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view pattern = in.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  const auto matched = lb::pathMatch(pattern, name);
  const auto againstEmpty = lb::pathMatch(pattern, "");
  FUZZ_CHECK(matched.has_value() == againstEmpty.has_value());
  if (!matched) FUZZ_CHECK(matched.error().is(lb::errBadPattern()));

  const auto self = lb::pathMatch(escaped(name), name);
  FUZZ_CHECK(self && *self);

  if (matched && onlyOf(pattern, "ab/*?") && onlyOf(name, "ab/")) {
    const bool want = fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PATHNAME) == 0;
    FUZZ_CHECK(*matched == want);
  }
  return 0;
}
