#include "logutil/logger.hpp"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "logutil/encode.hpp"

namespace logutil {

namespace {

constexpr std::string_view levelName(Level level) {
  switch (level) {
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

// Whether standard error is the stream that JOURNAL_STREAM ("<device>:<inode>")
// names: a process whose standard error was redirected elsewhere inherits the
// variable all the same, so it is compared with the descriptor itself.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

int64_t toNanos(double seconds) { return std::llround(seconds * 1e9); }

double nowSeconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
}

// Another thread may still be logging or watching: _exit skips the static
// destructors that would pull its objects away from under it.
[[noreturn]] void exitAfterFatal() {
  std::fflush(nullptr);
  _exit(1);
}

// write(2) may take only part of a long record; the rest must follow before
// the lock is released, or another thread's record would land inside it.
void writeToStderr(std::string_view record) {
  while (!record.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
}

// "<directory>/<file>": enough to find the call without the build machine's paths.
std::string_view trimmedPath(std::string_view file) {
  const size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  const size_t dir = file.rfind('/', last - 1);
  return dir == std::string_view::npos ? file : file.substr(dir + 1);
}

void appendCaller(std::string& out, const std::source_location& loc) {
  lb::appendJSONEscaped(out, trimmedPath(loc.file_name()));
  out += ':';
  appendInt(out, loc.line());
}

// The caller field of a call site, escaped: every record carries one, and a
// site's is made once per thread and kept (a few dozen sites log often).
std::string_view callerText(const std::source_location& loc) {
  struct Site {
    const char* file = nullptr;
    uint_least32_t line = 0;
    std::string text;
  };
  using Sites = std::array<Site, 64>;
  // Made on a thread's first record: every thread has room for what is
  // thread_local, logging or not.
  thread_local std::unique_ptr<Sites> sites;
  if (!sites) sites = std::make_unique<Sites>();
  Site& s = (*sites)[(reinterpret_cast<uintptr_t>(loc.file_name()) / 8 + loc.line()) % sites->size()];
  if (s.file != loc.file_name() || s.line != loc.line()) {
    s.file = loc.file_name();
    s.line = loc.line();
    s.text.clear();
    appendCaller(s.text, loc);
  }
  return s.text;
}

std::string stacktrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    if (i > 1) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Counts the records of one level and message slot within a one-second window.
// One slot of the sampler. Plain integers, changed through atomic_ref, so
// that the table can come zeroed from calloc: a large zeroed allocation is
// fresh pages from the system, which stay untouched (and cost no memory)
// until a message that hashes to them is logged.
struct Counter {
  // The end of the current window, stored less INT64_MIN (wrapping): a
  // zeroed slot reads as a window that ended before any time.
  uint64_t biasedResetAt = 0;
  uint64_t count = 0;

  // The record's number within the current window, opening a new window
  // when the old one has run out. Two threads that both see it run out
  // both store 1; the one that loses the exchange counts on from there.
  uint64_t incCheckReset(int64_t now, int64_t tick) {
    std::atomic_ref<uint64_t> resetAt(biasedResetAt);
    std::atomic_ref<uint64_t> n(count);
    uint64_t biased = resetAt.load();
    if (unbias(biased) > now) return n.fetch_add(1) + 1;
    n.store(1);
    if (!resetAt.compare_exchange_strong(biased, bias(now + tick))) return n.fetch_add(1) + 1;
    return 1;
  }

 private:
  static constexpr uint64_t kBias = uint64_t{1} << 63;
  static uint64_t bias(int64_t t) { return static_cast<uint64_t>(t) ^ kBias; }
  static int64_t unbias(uint64_t b) { return static_cast<int64_t>(b ^ kBias); }
};

struct FreeDeleter {
  void operator()(Counter* p) const { std::free(p); }
};

// Keeps a burst of one message from flooding the log: per level and
// message, the first 100 records of each second and then every 100th.
// Messages that share a slot share its count.
class Sampler {
 public:
  bool keep(Level level, std::string_view msg, int64_t nowNanos) {
    if (!counters_) return true;
    Counter& c = counters_.get()[static_cast<size_t>(level) * kSlots + fnv1a32(msg) % kSlots];
    const uint64_t n = c.incCheckReset(nowNanos, kTickNanos);
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kSampledLevels = 3;  // info, warn, error; fatal is always written
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTickNanos = 1'000'000'000;

  // Counter is an implicit-lifetime type, so calloc's zeroes are slots.
  std::unique_ptr<Counter, FreeDeleter> counters_{
      static_cast<Counter*>(std::calloc(kSampledLevels * kSlots, sizeof(Counter)))};
};

}  // namespace

class Core {
 public:
  explicit Core(CoreOptions options) : options_(std::move(options)) {}

  // `complete`: the logger's attached fields were all made.
  void log(Level level, std::string_view msg, std::string_view attached, bool complete,
           std::initializer_list<Field> fields, const std::source_location& loc) {
    // A record that cannot be made or written is dropped here, at its
    // boundary: whatever the allocator, the clock or the sink throws must
    // not unwind into the loop that logged. A fatal record's process ends all
    // the same; only the exit hook's own exception (a test's way to end a
    // thread in place of the process) passes.
    try {
      if (complete && std::ranges::all_of(fields, &Field::made)) write(level, msg, attached, fields, loc);
    } catch (...) {  // the record is lost; there is nowhere to report that
    }
    if (level == Level::Fatal) options_.exit();
  }

 private:
  static constexpr size_t kKeptRecordSize = 2048;

  void write(Level level, std::string_view msg, std::string_view attached, std::initializer_list<Field> fields,
             const std::source_location& loc) {
    const double now = options_.clock();
    // A fatal record explains why the process ends, so it is never dropped.
    if (level != Level::Fatal && !sampler_.keep(level, msg, toNanos(now))) return;
    // Encoded in a buffer kept for the thread, unless a record made it large,
    // also when the record fails half-way.
    thread_local std::string record;
    struct KeptSmall {
      std::string& buffer;
      explicit KeptSmall(std::string& b) : buffer(b) {}
      KeptSmall(const KeptSmall&) = delete;
      KeptSmall& operator=(const KeptSmall&) = delete;
      ~KeptSmall() {
        if (buffer.capacity() > kKeptRecordSize) buffer = std::string();
      }
    } keptSmall{record};
    encodeRecord(record, level, now, msg, attached, fields, loc, options_.priorityPrefix.value_or(false));
    std::lock_guard lock(mu_);
    options_.sink(record);
  }

  static void encodeRecord(std::string& out, Level level, double now, std::string_view msg, std::string_view attached,
                           std::initializer_list<Field> fields, const std::source_location& loc, bool priorityPrefix) {
    out.clear();
    size_t size = 128 + msg.size() + attached.size();
    for (const Field& f : fields) size += f.json().size() + 1;
    out.reserve(size);
    if (priorityPrefix) {
      out += '<';
      out += static_cast<char>('0' + syslogPriority(level));
      out += '>';
    }
    out += R"({"level":")";
    out += levelName(level);
    out += R"(","ts":)";
    appendSeconds(out, now);
    out += R"(,"caller":")";
    out += callerText(loc);
    out += R"(","msg":")";
    lb::appendJSONEscaped(out, msg);
    out += '"';
    out += attached;
    for (const Field& f : fields) {
      out += ',';
      out += f.json();
    }
    if (level >= Level::Error) {
      out += R"(,"stacktrace":")";
      lb::appendJSONEscaped(out, stacktrace());
      out += '"';
    }
    out += "}\n";
  }

  CoreOptions options_;
  Sampler sampler_;
  std::mutex mu_;
};

Logger Logger::with(std::initializer_list<Field> fields) const noexcept {
  if (!core_) return *this;  // no fields to copy
  Logger derived(core_);
  derived.lostFields_ = lostFields_ || !std::ranges::all_of(fields, &Field::made);
  try {
    size_t size = fields_.size();
    for (const Field& f : fields) size += f.json().size() + 1;
    derived.fields_.reserve(size);
    derived.fields_ = fields_;
    for (const Field& f : fields) {
      derived.fields_ += ',';
      derived.fields_ += f.json();
    }
  } catch (...) {  // its records are dropped rather than written without these fields
    derived.fields_.clear();
    derived.lostFields_ = true;
  }
  return derived;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 std::source_location loc) const {
  if (core_) {
    core_->log(level, msg, fields_, !lostFields_, fields, loc);
  } else if (level == Level::Fatal) {
    exitAfterFatal();
  }
}

void Logger::info(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) const noexcept {
  log(Level::Info, msg, fields, loc);
}

void Logger::warn(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) const noexcept {
  log(Level::Warn, msg, fields, loc);
}

void Logger::error(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) const noexcept {
  log(Level::Error, msg, fields, loc);
}

void Logger::fatal(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) const {
  log(Level::Fatal, msg, fields, loc);
  exitAfterFatal();  // an injected exit hook that returns must not resume the caller
}

int syslogPriority(Level level) {
  switch (level) {
    case Level::Info:
      return 6;
    case Level::Warn:
      return 4;
    case Level::Error:
      return 3;
    case Level::Fatal:
      return 2;
  }
  return 6;
}

lb::Result<Logger> newProductionLogger(CoreOptions options) {
  if (!options.priorityPrefix) options.priorityPrefix = !options.sink && stderrIsJournal();
  if (!options.sink) options.sink = writeToStderr;
  if (!options.clock) options.clock = nowSeconds;
  if (!options.exit) options.exit = exitAfterFatal;
  return Logger(std::make_shared<Core>(std::move(options)));
}

namespace {

// A field made by `make`, or the empty field when that throws (its memory ran out).
template <class Make>
Field fieldOrEmpty(const Make& make) noexcept {
  try {
    return make();
  } catch (...) {  // the record that carries it is dropped
    return Field();
  }
}

}  // namespace

Field String(std::string_view key, std::string_view value) noexcept {
  return fieldOrEmpty([&] {
    std::string json;
    json.reserve(key.size() + value.size() + 5);  // more only where escapes lengthen them
    appendKey(json, key);
    lb::appendJSONString(json, value);
    return Field(std::move(json));
  });
}

Field Int(std::string_view key, int64_t value) noexcept {
  return fieldOrEmpty([&] {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    std::string json;
    json.reserve(key.size() + 3 + static_cast<size_t>(end - digits));  // more only where escapes lengthen the key
    appendKey(json, key);
    json.append(digits, end);
    return Field(std::move(json));
  });
}

Field ByteString(std::string_view key, std::string_view value) noexcept { return String(key, value); }

Field Strings(std::string_view key, const std::vector<std::string>& value) noexcept {
  return fieldOrEmpty([&] {
    std::string json;
    appendKey(json, key);
    json += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) json += ',';
      lb::appendJSONString(json, value[i]);
    }
    json += ']';
    return Field(std::move(json));
  });
}

Field Time(std::string_view key, std::chrono::system_clock::time_point value) noexcept {
  return fieldOrEmpty([&] {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
    std::string json;
    appendKey(json, key);
    appendSeconds(json, static_cast<double>(nanos) / 1e9);
    return Field(std::move(json));
  });
}

Field Err(const lb::Error& err) noexcept { return String("error", err.text()); }

void MessageLogger::info(std::string_view text, std::source_location loc) const noexcept {
  base_.log(Level::Info, text, {}, loc);
}

void MessageLogger::warn(std::string_view text, std::source_location loc) const noexcept {
  base_.log(Level::Warn, text, {}, loc);
}

void MessageLogger::warn(const lb::Error& err, std::source_location loc) const noexcept {
  base_.log(Level::Warn, err.text(), {}, loc);
}

void MessageLogger::fatal(std::string_view text, std::source_location loc) const { base_.fatal(text, {}, loc); }

void MessageLogger::fatal(const lb::Error& err, std::source_location loc) const { base_.fatal(err.text(), {}, loc); }

}  // namespace logutil
