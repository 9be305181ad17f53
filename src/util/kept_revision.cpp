#include "util/kept_revision.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "util/own_files.hpp"

namespace lb {
namespace {

constexpr std::string_view kHeader = "lbsyncd kept revision\n";
constexpr std::string_view kTemporaryMark = ".new-";
constexpr size_t kRandomDigits = 16;

Error fileError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err), ErrorKind::FileSystem);
}

Error malformed(const std::string& path, std::string_view why) {
  return Error(path + ": " + std::string(why), ErrorKind::Malformed);
}

// The revision in text as keep writes it: the header, then a positive
// decimal without sign or leading zero, then a line feed, and nothing else.
Result<int64_t> parse(const std::string& path, std::string_view text) {
  if (!text.starts_with(kHeader)) return fail(malformed(path, "not a kept revision"));
  text.remove_prefix(kHeader.size());
  if (!text.ends_with('\n')) return fail(malformed(path, "cut short (its last line has no line feed)"));
  text.remove_suffix(1);
  int64_t revision = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), revision);
  if (text.empty() || text.front() == '0' || ec != std::errc() || end != text.data() + text.size() || revision <= 0) {
    return fail(malformed(path, "not a revision"));
  }
  return revision;
}

// A name beside path that no one can have prepared: a file planted under a
// fixed name could be a pipe that hangs the write or a link that has another
// file truncated.
Result<std::string> temporaryName(const std::string& path) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    return fail(fileError("name a temporary file for", path, errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = path + std::string(kTemporaryMark);
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(bits >> shift) & 0xF];
  return name;
}

}  // namespace

Result<std::optional<int64_t>> KeptRevision::load() {
  current_.reset();
  // A link, a pipe or a device is refused without being read or waited on.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return fail(fileError("open", path_, errno));
  struct stat st {};
  Result<std::optional<int64_t>> out = std::nullopt;
  char text[kMaxFileSize + 1];  // one more, to notice a larger file
  if (::fstat(fd, &st) != 0) {
    out = fail(fileError("stat", path_, errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = fail(malformed(path_, "not a regular file"));
  } else {
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text + got, sizeof text - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = fail(fileError("read", path_, errno));
        break;
      }
      got += static_cast<size_t>(n);
      if (n != 0 && got < sizeof text) continue;
      if (got > kMaxFileSize) {
        out = fail(malformed(path_, "larger than " + std::to_string(kMaxFileSize) + " bytes"));
      } else if (Result<int64_t> revision = parse(path_, std::string_view(text, got)); !revision) {
        out = fail(revision.error());
      } else {
        current_ = *revision;
        out = current_;
      }
      break;
    }
  }
  ::close(fd);
  return out;
}

Result<> KeptRevision::keep(int64_t revision) {
  if (current_ == revision) return {};
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, revision);
  std::string text(kHeader);
  text.append(digits, end).push_back('\n');

  int fd = -1;
  std::string name;
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && fd < 0 && err == EEXIST; ++attempt) {
    Result<std::string> named = temporaryName(path_);
    if (!named) return fail(named.error());
    name = std::move(*named);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) err = errno;
  }
  if (fd < 0) return fail(fileError("create a temporary file for", path_, err));
  err = 0;
  for (std::string_view rest = text; !rest.empty() && err == 0;) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(name.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(name.c_str());
    return fail(fileError("write", path_, err));
  }
  current_ = revision;
  return {};
}

void KeptRevision::removeLeftovers() const {
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  const std::string prefix = path_.substr(slash + 1) + std::string(kTemporaryMark);
  removeOwnFiles(dir, [&prefix](std::string_view name) {
    return name.starts_with(prefix) && name.size() == prefix.size() + kRandomDigits &&
           std::ranges::all_of(name.substr(prefix.size()), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
  });
}

}  // namespace lb
