#pragma once
// The structured JSON logger: one object per line on standard error.
// A Logger is a cheap value: a shared core (sink, sampler, clock) plus the
// fields attached so far, already encoded as JSON text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace logutil {

enum class Level { Info, Warn, Error, Fatal };

// One typed field, encoded as `"key":value` when it is made. A field that
// could not be made (its memory ran out) is empty, and a record that
// carries one is dropped rather than written without it.
class Field {
 public:
  Field() = default;
  explicit Field(std::string json) noexcept : json_(std::move(json)) {}
  const std::string& json() const { return json_; }
  bool made() const { return !json_.empty(); }

 private:
  std::string json_;
};

// Logging never throws into its caller: neither these makers nor a record
// (below) let an exception out.
Field String(std::string_view key, std::string_view value) noexcept;
Field Int(std::string_view key, int64_t value) noexcept;
Field ByteString(std::string_view key, std::string_view value) noexcept;
Field Strings(std::string_view key, const std::vector<std::string>& value) noexcept;
Field Time(std::string_view key, std::chrono::system_clock::time_point value) noexcept;
// The member "error" with the error's text.
Field Err(const lb::Error& err) noexcept;

struct CoreOptions {
  // Receives each whole record, line feed included. Default: one write(2) to fd 2.
  std::function<void(std::string_view)> sink = {};
  // Seconds since the epoch. Default: the system clock.
  std::function<double()> clock = {};
  // Called after a fatal record has been handed to the sink. Default: _exit(1) after flushing.
  // Should it return, fatal() still ends the process; log(Level::Fatal, ...) returns.
  std::function<void()> exit = {};
  // Puts the record's syslog priority before it ("<4>" for warn, see
  // syslogPriority), which journald takes from a stream and strips: the JSON
  // text stays as it is and the journal's priority matches the level.
  // Default: on when the default sink writes to a journal stream (the
  // JOURNAL_STREAM the service manager sets names standard error).
  std::optional<bool> priorityPrefix = {};
};

// The syslog priority of a level: info 6, warn 4, error 3, fatal 2.
int syslogPriority(Level level);

class Core;

class Logger {
 public:
  // A logger that writes nothing (see nopLogger).
  Logger() = default;
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // A logger whose records carry these fields too. Should they not fit in
  // memory, its records are dropped rather than written without them.
  Logger with(std::initializer_list<Field> fields) const noexcept;

  // A record that cannot be made or written (memory runs out, the sink or
  // the clock throws) is dropped: logging never unwinds into its caller.
  void info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const noexcept;
  void warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const noexcept;
  void error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const noexcept;
  // Writes the record (even when sampling would drop it), then ends the process with status 1.
  // Of all that a record meets, only an exception of CoreOptions::exit passes.
  [[noreturn]] void fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          std::source_location loc = std::source_location::current()) const;

  // As the level's own call; for Level::Fatal, as fatal() but returning when the exit hook does.
  void log(Level level, std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) const;

 private:
  std::shared_ptr<Core> core_;
  std::string fields_;       // encoded attached fields, each preceded by ','
  bool lostFields_ = false;  // with() could not attach its fields
};

// The daemon's logger: info and above, sampled, JSON lines on standard error.
lb::Result<Logger> newProductionLogger(CoreOptions options = {});

// The message-style view: the record's message is the text of the value
// given; it adds no fields. Start-up uses it.
class MessageLogger {
 public:
  explicit MessageLogger(Logger base) : base_(std::move(base)) {}
  void info(std::string_view text, std::source_location loc = std::source_location::current()) const noexcept;
  void warn(std::string_view text, std::source_location loc = std::source_location::current()) const noexcept;
  void warn(const lb::Error& err, std::source_location loc = std::source_location::current()) const noexcept;
  [[noreturn]] void fatal(std::string_view text, std::source_location loc = std::source_location::current()) const;
  [[noreturn]] void fatal(const lb::Error& err, std::source_location loc = std::source_location::current()) const;

 private:
  Logger base_;
};

}  // namespace logutil
