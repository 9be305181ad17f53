/*
 * Decodes Data Plane JSON responses: decodeDocument parses the body and passes its root to a
 * caller's decoder, which reads members with decodeString, decodeInt and decodeOptionalInt. These
 * treat null as absent and report a wrong JSON type through typeError.
 */
#include "dataplane/json.hpp"

#include "util/json_document.hpp"
#include "util/json_names.hpp"
#include "util/quote.hpp"

namespace dataplane::json {
namespace {}  // namespace

lb::Result<void> decodeDocument(std::string_view body, const std::function<lb::Result<void>(Element)>& decode) {
  return lb::json::withReader(body, [&](lb::json::reader& reader) -> lb::Result<void> {
    const auto root = reader.document(body);
    // On a parse failure decode is never called and the reader's error text is returned.
    if (!root) return lb::fail(root.error().text());
    return decode(*root);
  });
}

lb::Error typeError(Element e, std::string_view field, std::string_view want) {
  std::string text = "cannot unmarshal ";
  text += lb::json::kindName(e.type());
  // An empty field names the root: "cannot unmarshal <kind> into a value of type string".
  text += field.empty() ? " into a value" : " into member " + lb::quote(field);
  text += " of type ";
  text += want;
  return lb::Error(std::move(text));
}

lb::Result<void> decodeString(Element e, std::string_view field, std::string& out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return lb::fail(typeError(e, field, "string"));
  out = s;
  return {};
}

lb::Result<void> decodeInt(Element e, std::string_view field, int64_t& out) {
  if (e.is_null()) return {};
  // Only INT64 elements pass, so 1.5 or a value above the int64 range is a type error.
  if (e.type() != simdjson::dom::element_type::INT64) return lb::fail(typeError(e, field, "integer"));
  out = e.get_int64().value_unsafe();
  return {};
}

lb::Result<void> decodeOptionalInt(Element e, std::string_view field, std::optional<int64_t>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  int64_t v = 0;
  // On a type error out keeps its earlier value.
  if (auto ok = decodeInt(e, field, v); !ok) return ok;
  out = v;
  return {};
}

}  // namespace dataplane::json
