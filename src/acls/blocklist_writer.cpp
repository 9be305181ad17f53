/*
 * Builds the list file's text, one address per line, and replaces the file through
 * lb::replaceFile. The temporary names are the path followed by a random 32-bit number, and each
 * failing step is mapped to an error under a short step word. removeLeftovers finds leftover
 * temporary files by that same naming. `version` moves forward only after a replace succeeds.
 */
#include "acls/blocklist_writer.hpp"

#include <charconv>
#include <limits>
#include <random>

#include "util/file_error.hpp"
#include "util/own_files.hpp"
#include "util/replace_file.hpp"

namespace acls {

namespace {

constexpr int tempAttempts = 10000;

std::string content(const std::vector<std::string_view>& addrs) {
  size_t size = 0;
  for (std::string_view a : addrs) size += a.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::string_view a : addrs) {
    out += a;
    out += '\n';
  }
  return out;
}

// Whether s is the text std::to_string gives for some uint32_t: digits, no
// leading zero, at most 4294967295.
bool isUint32Text(std::string_view s) {
  // More than ten digits cannot fit in 32 bits, and to_string never writes a leading zero, though
  // "0" alone passes. "4294967296" passes this length test but fails the maximum below.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s.front() == '0')) return false;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v <= std::numeric_limits<uint32_t>::max();
}

// The directory part and base name of a path, as write splits it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  // For example, "/var/lib/bl" splits into "/var/lib/" and "bl", and a path with no slash gives an
  // empty directory.
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = path.substr(dir.size());
  return {std::move(dir), std::move(base)};
}

}  // namespace

std::vector<std::string> blocklistWriter::removeLeftovers() const {
  const auto [dir, base] = splitPath(path);
  // A leftover must have a non-empty suffix after the base name. With base "bl", "bl123" matches,
  // while "bl" and "bl0123" do not.
  std::vector<std::string> removed = lb::removeOwnFiles(dir.empty() ? "." : dir, [&base](std::string_view name) {
    return name.starts_with(base) && isUint32Text(name.substr(base.size()));
  });
  // The directory is prefixed again so the names returned read as paths, in the same form as
  // `path`.
  for (std::string& name : removed) name.insert(0, dir);
  return removed;
}

lb::Result<> blocklistWriter::write(const std::vector<std::string_view>& addrs, int64_t newVersion) {
  // An equal version is skipped too, as when the same value is handled a second time.
  if (newVersion <= version) return {};
  const std::string data = content(addrs);

  // Temporary files are "<path><random uint32>", which removeLeftovers knows
  // again; each failure is the file layer's error under the step's word.
  lb::ReplaceOptions options;
  options.temporaryName = [this]() -> lb::Result<std::string> {
    // The generator is seeded once per thread, so threads never share its state.
    thread_local std::mt19937 rng{std::random_device{}()};
    return path + std::to_string(static_cast<uint32_t>(rng()));
  };
  options.attempts = tempAttempts;
  options.describe = [this](const lb::ReplaceFailure& f) {
    const auto under = [&](std::string_view step, std::string_view op, const std::string& file) {
      return lb::Error::wrap(step, lb::fileError(op, file, f.err, lb::ErrnoReason::midSentence), f.kind);
    };
    switch (f.step) {
      case lb::ReplaceStep::create:
        return under("mktemp", "open", f.file);
      case lb::ReplaceStep::write:
        return under("write", "write", f.file);
      case lb::ReplaceStep::sync:
        return under("write", "sync", f.file);
      case lb::ReplaceStep::close:
        return under("close", "close", f.file);
      case lb::ReplaceStep::rename:
        return under("mv", "rename", f.file + " " + path);
      case lb::ReplaceStep::openDirectory:
        return under("mv", "open", f.file);
      case lb::ReplaceStep::syncDirectory:
        return under("mv", "sync", f.file);
    }
    // Reached only for a step value outside the enumerators.
    return under("mv", "rename", f.file);
  };
  if (auto r = lb::replaceFile(path, data, options); !r) return lb::fail(r.error());
  version = newVersion;
  return {};
}

}  // namespace acls
