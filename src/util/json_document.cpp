/*
 * Turns text into a simdjson element. The fast parser reads a padded copy first. On any refusal,
 * under the fallback switch, or after a leading byte-order mark, the scanner decides instead, and
 * a deep parser reads the text it rewrote. The switch and the failure counter are process-wide
 * atomics. The kept reader and its lent flag are per thread, so borrowing needs no lock.
 */
#include "util/json_document.hpp"

#include <atomic>
#include <cstring>

namespace lb::json {

namespace {

std::atomic<bool> fallbackOnlyFlag{false};
std::atomic<size_t> rereadFailureCount{0};

}  // namespace

void setFallbackOnly(bool on) { fallbackOnlyFlag = on; }
bool fallbackOnly() { return fallbackOnlyFlag; }
size_t rereadFailures() { return rereadFailureCount; }

bool fastPathDecides(std::string_view text) { return !text.starts_with("\xEF\xBB\xBF"); }

std::string_view kindName(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

namespace {
constexpr size_t keptReaderLimit = size_t{16} * 1024;
thread_local std::unique_ptr<reader> keptReader;
thread_local bool keptReaderLent = false;
}  // namespace

reader* borrowKeptReader(size_t textSize) {
  // A second borrow while the first is out, as in a nested withReader, gets null, so the first
  // caller's element is not overwritten.
  if (textSize > keptReaderLimit || keptReaderLent) return nullptr;
  if (!keptReader) keptReader = std::make_unique<reader>();
  keptReaderLent = true;
  return keptReader.get();
}

void giveBackKeptReader() { keptReaderLent = false; }

reader::reader() = default;
reader::~reader() = default;

std::string_view reader::padded(std::string_view text) {
  const size_t size = text.size() + simdjson::SIMDJSON_PADDING;
  // The buffer only grows and is reused while its size covers the text plus padding.
  if (bufferSize_ < size) {
    buffer_ = std::make_unique_for_overwrite<char[]>(size);
    bufferSize_ = size;
  }
  // An empty view may have a null data pointer, so the copy is skipped. The padding is zeroed on
  // every call because new buffer space is left uninitialized.
  if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
  std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return {buffer_.get(), text.size()};
}

std::expected<simdjson::dom::element, syntaxError> reader::document(std::string_view text) {
  if (!fallbackOnly() && fastPathDecides(text)) {
    const std::string_view copy = padded(text);
    simdjson::dom::element root;
    // Any simdjson error, not just a syntax error, falls through to the scanner, which then gives
    // the verdict and the words.
    if (fast_.parse(copy.data(), copy.size(), false).get(root) == simdjson::SUCCESS) return root;
  }
  rewritten_.clear();
  if (auto scanned = scanDocument(text, &rewritten_); !scanned) return std::unexpected(scanned.error());
  return reread(0);
}

std::expected<reader::valueAt, syntaxError> reader::value(std::string_view text, size_t pos) {
  rewritten_.clear();
  const auto end = scanValue(text, pos, &rewritten_);
  if (!end) return std::unexpected(end.error());
  // The rewritten text holds only this value, so a reread error is reported at pos.
  auto root = reread(pos);
  if (!root) return std::unexpected(root.error());
  return valueAt{*root, *end};
}

// Reads the scanner's rewritten text, which simdjson takes by construction
// (nesting included: the parser for it allows the scanner's depth).
// A refusal here would be a fault of the scanner, not of the input; the fuzz
// targets watch the count.
std::expected<simdjson::dom::element, syntaxError> reader::reread(size_t pos) {
  simdjson::error_code err = simdjson::SUCCESS;
  if (!deep_) {
    deep_ = std::make_unique<simdjson::dom::parser>();
    // An allocation error stays in err and is counted and reported below like a refused parse.
    err = deep_->allocate(simdjson::SIMDJSON_PADDING, maxDepth + 1);
  }
  const std::string_view copy = padded(rewritten_);
  simdjson::dom::element root;
  if (err == simdjson::SUCCESS) err = deep_->parse(copy.data(), copy.size(), false).get(root);
  if (err != simdjson::SUCCESS) {
    ++rereadFailureCount;
    return std::unexpected(syntaxError{std::string("value not read: ") + simdjson::error_message(err), pos});
  }
  return root;
}

}  // namespace lb::json
