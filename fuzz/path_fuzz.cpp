// etcd keys and Data Plane paths are joined and cleaned lexically. Input: two
// elements separated by a NUL byte. Cleaning is idempotent, its result has no
// empty, "." or removable ".." element, and joining with a cleaned element
// gives what joining with the raw one gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/path.hpp"

namespace {

// No "//", no "." element, no trailing "/" except for the root, and ".."
// only as a run at the start of a relative path.
bool isClean(std::string_view p) {
  if (p == "/" || p == ".") return true;
  if (p.empty() || p.back() == '/') return false;
  size_t i = p.front() == '/' ? 1 : 0;
  bool leading = p.front() != '/';
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view a = in.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  const std::string cleaned = lb::pathClean(a);
  FUZZ_CHECK(lb::pathClean(cleaned) == cleaned);
  FUZZ_CHECK(isClean(cleaned));

  const std::string joined = lb::pathJoin({a, b});
  FUZZ_CHECK(joined.empty() == (a.empty() && b.empty()));
  if (!joined.empty()) FUZZ_CHECK(lb::pathClean(joined) == joined);
  FUZZ_CHECK(lb::pathJoin({lb::pathJoin({a}), b}) == joined);
  return 0;
}
