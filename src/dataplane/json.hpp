#pragma once
// The JSON rules of the Data Plane client. Decoding is strict about types: a
// member of another JSON type than the record gives it is an error, JSON
// null leaves the destination at its zero value, unknown members are
// ignored, member names match as every decoder here matches them (exactly,
// or else under Unicode simple case folding), and of repeated members the
// last wins. The text is read by the tolerant reader of util/json_document.hpp.

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json_names.hpp"

namespace dataplane::json {

using Element = simdjson::dom::element;

// Parses body as one JSON document and hands its root to decode.
lb::Result<void> decodeDocument(std::string_view body, const std::function<lb::Result<void>(Element)>& decode);

// The error for a value of the wrong JSON type; field is empty for the root.
lb::Error typeError(Element e, std::string_view field, std::string_view want);

// Each leaves `out` unchanged on JSON null, except that an optional is reset.
lb::Result<void> decodeString(Element e, std::string_view field, std::string& out);
lb::Result<void> decodeInt(Element e, std::string_view field, int64_t& out);
lb::Result<void> decodeOptionalInt(Element e, std::string_view field, std::optional<int64_t>& out);

}  // namespace dataplane::json
