/*
 * Reads and writes the kept-revision file. load opens it without following links or blocking,
 * refuses anything but a regular file of at most kMaxFileSize bytes, and passes its bytes to
 * parse; keep builds the same text and hands it to replaceFile without flushing. Both set
 * current_, which keep checks so that an unchanged revision is not written again.
 */
#include "util/kept_revision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "util/file_error.hpp"
#include "util/replace_file.hpp"

namespace lb {
namespace {

constexpr std::string_view kHeader = "lbsyncd kept revision\n";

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
  // text.empty() must be tested first, since front() on an empty view is undefined. Examples:
  // "0012" and "0" fail on the leading zero, "-5" on the sign check, "+5" and "12 " because
  // from_chars stops early, and twenty nines because the value overflows.
  if (text.empty() || text.front() == '0' || ec != std::errc() || end != text.data() + text.size() || revision <= 0) {
    return fail(malformed(path, "not a revision"));
  }
  return revision;
}

}  // namespace

Result<std::optional<int64_t>> KeptRevision::load() {
  // Cleared first, so a failed load leaves nothing current.
  current_.reset();
  // A link, a pipe or a device is refused without being read or waited on.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return fail(fileError("open", path_, errno));
  struct stat st {};
  Result<std::optional<int64_t>> out = std::nullopt;
  // With 65 bytes of room, got reaching 65 proves the file is over the limit: a 70-byte file stops
  // the loop with the buffer full and is refused without reading the rest.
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
      // Reading goes on until end of file (n == 0) or a full buffer; a short read alone does not
      // end it.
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
  // After a load or keep of the same value, nothing is written.
  if (current_ == revision) return {};
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, revision);
  std::string text(kHeader);
  text.append(digits, end).push_back('\n');

  // Not flushed: see the header.
  const ReplaceOptions options{.flush = false, .describe = [this](const ReplaceFailure& f) {
                                 // With flush off, only create, write, close and rename can fail,
                                 // so every failure but create reads as "write <path>".
                                 const std::string_view op =
                                     f.step == ReplaceStep::create ? "create a temporary file for" : "write";
                                 return fileError(op, path_, f.err);
                               }};
  if (Result<> replaced = replaceFile(path_, text, options); !replaced) return fail(replaced.error());
  current_ = revision;
  return {};
}

void KeptRevision::removeLeftovers() const { removeTemporariesBeside(path_); }

}  // namespace lb
