#pragma once
// A throw-away directory under $TMPDIR (or /tmp) for one test or benchmark.

#include <string>

namespace testsupport {

// Made at construction, removed with everything in it when the object goes;
// path() is empty when the directory could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "lbsyncd-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How many times `needle` stands in `text`, overlaps included.
size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace testsupport
