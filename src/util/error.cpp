/*
 * Builds each Error as an immutable shared node, so copies share one identity. wrap links the
 * cause's node, wrapText folds the cause into text only, and is() walks the cause chain comparing
 * nodes.
 */
#include "util/error.hpp"

namespace lb {

Error::Error(std::string text, ErrorKind kind)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::nullopt, kind, 0})) {}

Error Error::httpStatus(std::string text, long status) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::nullopt, ErrorKind::HttpStatus, status}));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // The result takes the cause's kind and status, so an HttpStatus error stays one through any
  // number of prefixes.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, cause.kind(), cause.node_->httpStatus}));
}

Error Error::wrap(std::string_view prefix, const Error& cause, ErrorKind kind) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // A status is carried over only when the chosen kind is HttpStatus; any other kind stores 0.
  const long status = kind == ErrorKind::HttpStatus ? cause.node_->httpStatus : 0;
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, kind, status}));
}

Error Error::wrapText(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // No cause is stored, so is() on the result cannot reach the cause's identity.
  return Error(
      std::make_shared<const Node>(Node{std::move(text), std::nullopt, cause.kind(), cause.node_->httpStatus}));
}

const std::string& Error::text() const { return node_->text; }

ErrorKind Error::kind() const { return node_->kind; }

std::optional<long> Error::httpStatus() const {
  if (node_->kind != ErrorKind::HttpStatus) return std::nullopt;
  return node_->httpStatus;
}

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Identity is the node pointer: two errors built separately with equal text never match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace lb
