/*
 * urlSecret finds the password span as offsets, and redactURL splices "xxxxx" over it, keeping the
 * text before begin and from end on.
 */
#include "util/redact.hpp"

namespace lb {

SecretSpan urlSecret(std::string_view raw) {
  const size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return {};
  // Only a scheme may stand before the authority.
  const std::string_view before = raw.substr(0, slashes);
  if (!before.empty() && (before.back() != ':' || before.find_first_of("/?#") != std::string_view::npos)) return {};
  const size_t start = slashes + 2;
  const size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const size_t colon = raw.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {};
  return {true, colon + 1, at};
}

std::string redactURL(std::string_view raw) {
  const SecretSpan s = urlSecret(raw);
  if (!s.found) return std::string(raw);
  std::string out(raw.substr(0, s.begin));
  out += "xxxxx";
  out += raw.substr(s.end);
  return out;
}

}  // namespace lb
