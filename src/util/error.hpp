#pragma once
// Errors are values. An Error carries its text, the kind of failure it is, an
// optional wrapped cause and an identity shared by all its copies, so a shared
// value such as a "lost race" error can be recognised by callers after it has
// been wrapped.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lb {

// What kind of failure an error is, from a closed set. It is chosen where the
// failure is made and kept through every prefix a caller adds, so that code
// that must decide on a failure reads the kind, never the text.
enum class ErrorKind {
  // Nothing a caller decides on: a setting, a bug of the peer's, anything else.
  Other,
  // A stop cut the operation short; what it began may or may not have happened.
  Cancelled,
  // The peer gave no answer: refused, cut or timed-out connection, TLS, DNS.
  // Trying again later may succeed.
  Unreachable,
  // The peer answered with a failing HTTP status; httpStatus() gives it.
  HttpStatus,
  // A compare-and-put found the record changed since it was read: read it
  // again and redo the change.
  LostRace,
  // A document or value that does not decode; it fails alike until it is
  // fixed where it comes from.
  Malformed,
  // A file operation failed; the file is as it was.
  FileSystem,
  // The file has been replaced, but flushing that to disk failed: a crash
  // could still bring the old one back.
  FileNotDurable,
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other);

  // A failing HTTP answer: kind HttpStatus with its status code.
  static Error httpStatus(std::string text, long status);
  // "<prefix>: <cause>" keeping the cause inspectable (the "%w" verb) and its kind.
  static Error wrap(std::string_view prefix, const Error& cause);
  // The same, where the layer that adds the prefix is the one that knows
  // what kind of failure it is (a decoder's error is malformed input).
  static Error wrap(std::string_view prefix, const Error& cause, ErrorKind kind);
  // "<prefix>: <cause>" keeping only the cause's text (the "%v" verb) and its kind.
  static Error wrapText(std::string_view prefix, const Error& cause);

  const std::string& text() const;
  ErrorKind kind() const;
  // The status code of an HttpStatus error, or nothing.
  std::optional<long> httpStatus() const;
  // The wrapped cause, or nullptr when there is none.
  const Error* cause() const;
  // True when this error or any error it wraps is `target` (the same value, not equal text).
  bool is(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  ErrorKind kind = ErrorKind::Other;
  long httpStatus = 0;
};

// A value or the error that took its place. Its value must be used: a dropped
// Result is a failure nobody saw.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  // Every constructor of std::expected (clang-tidy takes the declaration for a trivial default one).
  using std::expected<T, Error>::expected;  // NOLINT(modernize-use-equals-default)
  // NOLINTNEXTLINE(google-explicit-constructor): a std::expected of the same kind is a Result.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace lb
