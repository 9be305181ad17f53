#pragma once
// Errors are values. An Error carries its text, an optional wrapped cause and an
// identity shared by all its copies, so a shared value such as a "lost race"
// error can be recognised by callers after it has been wrapped.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lb {

class Error {
 public:
  explicit Error(std::string text);

  // "<prefix>: <cause>" keeping the cause inspectable (the "%w" verb).
  static Error wrap(std::string_view prefix, const Error& cause);
  // "<prefix>: <cause>" keeping only the cause's text (the "%v" verb).
  static Error wrapText(std::string_view prefix, const Error& cause);

  const std::string& text() const;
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
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace lb
