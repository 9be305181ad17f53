/*
 * Makes a uniquely named directory with mkdtemp and removes it recursively on destruction. A
 * moved-from TempDir has an empty path, so only one object removes the directory. occurrences
 * counts substring matches in text.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
  // bench/run points TMPDIR at a directory it removes, even after an interrupted run.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching again from at + 1, not past the whole match, counts overlaps: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
