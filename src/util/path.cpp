#include "util/path.hpp"

#include <vector>

#include "util/bytes.hpp"

namespace lb {

namespace {

// Whether cleaning would leave path as it is: no empty, "." or ".."
// element and no trailing "/", apart from the root itself. Most paths built
// here are, and are then taken as they are without splitting them.
bool alreadyClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  // Whether the element that starts at `start` is empty, "." or "..".
  const auto badElement = [path](size_t start) {
    const std::string_view rest = path.substr(start);
    const std::string_view elem = rest.substr(0, rest.find('/'));
    return elem.empty() || elem == "." || elem == "..";
  };
  if (path.front() != '/' && badElement(0)) return false;
  // Every other element follows a slash; most do not start with "." or "/",
  // so the slashes are found eight bytes at a time and only those looked at.
  const auto badAfter = [&](size_t slash) {
    const char next = path[slash + 1];
    return (next == '/' || next == '.') && badElement(slash + 1);
  };
  size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    for (uint64_t flags = bytes::equal(bytes::load8(path.data() + i), '/'); flags != 0; flags &= flags - 1) {
      const size_t at = i + bytes::firstFlagged(flags);
      if (path[at] == '/' && badAfter(at)) return false;  // a byte above a flagged one may be flagged wrongly
    }
  }
  for (; i < path.size(); ++i) {
    if (path[i] == '/' && badAfter(i)) return false;
  }
  return true;
}

}  // namespace

std::string pathClean(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdotFloor = 0;  // leading ".." of a relative path that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdotFloor) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        dotdotFloor = out.size();
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result;
  if (rooted) result = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string pathJoin(std::initializer_list<std::string_view> elems) {
  size_t size = 0;
  for (std::string_view e : elems) size += e.size() + 1;
  std::string joined;
  joined.reserve(size);
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // Cleaning collapses the slashes where two elements meet; not doubling
    // them here leaves a base path "/" and "/v3/..." clean as they are joined.
    if (any) {
      if (joined.back() != '/') joined += '/';
      if (e.front() == '/') e.remove_prefix(1);
    }
    joined += e;
    any = true;
  }
  if (!any) return "";
  if (alreadyClean(joined)) return joined;
  return pathClean(joined);
}

}  // namespace lb
