#pragma once
// Reading JSON for every decoder: simdjson first, and where simdjson refuses
// a text, the scanner of json_scan.hpp decides. A text it accepts is read
// again from its rewritten form, so a decoder sees the same values whichever
// way the text went, and a syntax error always comes from the scanner, with
// the same words and offset. What is taken and refused, and with which
// words, is pinned by JSONReader.ReadsWhatThePlatformReaderTakes
// (tests/util/json_reader_test.cpp).

#include <simdjson.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "util/json_scan.hpp"

namespace lb::json {

class reader {
 public:
  reader();
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Exactly one JSON value with nothing but white space around it. The
  // element lives until the next call on this reader.
  std::expected<simdjson::dom::element, syntaxError> document(std::string_view text);

  // The one JSON value at text[pos] (after any white space), read by the
  // scanner and its rewritten form: for a caller whose own fast path has
  // stopped there. Gives the value and the offset just past it.
  struct valueAt {
    simdjson::dom::element value;
    size_t end;
  };
  std::expected<valueAt, syntaxError> value(std::string_view text, size_t pos);

 private:
  std::expected<simdjson::dom::element, syntaxError> reread(size_t pos);
  // A copy of text followed by the padding simdjson reads past its input, in
  // a buffer kept from one document to the next.
  std::string_view padded(std::string_view text);

  simdjson::dom::parser fast_;
  std::unique_ptr<simdjson::dom::parser> deep_;  // made on first use
  std::unique_ptr<char[]> buffer_;
  size_t bufferSize_ = 0;
  std::string rewritten_;
};

// The reader kept for this thread, for a text of up to 16 KiB while no
// caller holds it; else null. Given back with giveBackKeptReader.
reader* borrowKeptReader(size_t textSize);
void giveBackKeptReader();

// Runs f with a reader: the thread's kept one where it can be had, which
// spares building a parser for every small document, or else one of its
// own, so that the kept reader's buffers stay small and no element a caller
// still holds is overwritten.
template <class F>
decltype(auto) withReader(std::string_view text, F&& f) {
  if (reader* kept = borrowKeptReader(text.size())) {
    const struct giveBack {
      ~giveBack() { giveBackKeptReader(); }
    } done;
    return f(*kept);
  }
  reader own;
  return f(own);
}

// Whether simdjson's verdict on a text that starts here may stand for the
// scanner's, whatever simdjson's version. From 3.6 on, simdjson skips a
// UTF-8 byte-order mark at the start of its input (and counts its offsets
// from after it), where the scanner, and simdjson 3.0, refuse the text
// (the "byte-order mark" cases of JSONReader.ReadsWhatThePlatformReaderTakes);
// such a text is left to the scanner. Every text simdjson reads, and
// every place a stream of values is handed to it, is checked here first.
bool fastPathDecides(std::string_view text);

// For differential tests: every text goes through the scanner and its
// rewritten form, as if simdjson had refused it.
void setFallbackOnly(bool on);
bool fallbackOnly();

// How often simdjson refused a text the scanner had rewritten: a fault of
// the scanner, which the fuzz targets watch for.
size_t rereadFailures();

// The name of a JSON value's kind in decoders' error texts: "string",
// "number", "boolean", "object", "array" or "null".
std::string_view kindName(simdjson::dom::element_type type);

}  // namespace lb::json
