// Spec documents come from any producer that can write to etcd: decoding
// must reject or accept every byte string without crashing, and read it the
// same whether simdjson or the tolerant reader took the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "be/records.hpp"
#include "check.hpp"
#include "differential.hpp"

namespace {

// Servers agree only when every field compared here matches, the health-check settings included.
bool sameServer(const be::beServer& a, const be::beServer& b) {
  return a.Port == b.Port && a.Address == b.Address && a.SendProxyHeader == b.SendProxyHeader &&
         a.BackupEndpoint == b.BackupEndpoint && a.HealthChecks.Type.Type == b.HealthChecks.Type.Type &&
         a.HealthChecks.Type.Port == b.HealthChecks.Type.Port &&
         a.HealthChecks.IntervalMilliseconds == b.HealthChecks.IntervalMilliseconds &&
         a.HealthChecks.Fall == b.HealthChecks.Fall && a.HealthChecks.Rise == b.HealthChecks.Rise;
}

// Specs agree when mode, port and endpoint count match and each endpoint name of a is found in b
// with a matching server.
bool sameSpec(const be::lbSpec& a, const be::lbSpec& b) {
  if (a.Mode != b.Mode || a.Port != b.Port || a.Endpoints.size() != b.Endpoints.size()) return false;
  for (const auto& [name, server] : a.Endpoints) {
    const auto other = b.Endpoints.find(name);
    // A name present in both but holding a server in only one counts as a difference, while two
    // empty entries agree.
    if (other == b.Endpoints.end() || server.has_value() != other->second.has_value()) return false;
    if (server && !sameServer(*server, *other->second)) return false;
  }
  return true;
}

// The same rule one level up, keyed by port, each holding an optional spec.
bool sameSpecs(const be::lbSpecs& a, const be::lbSpecs& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [port, spec] : a) {
    const auto other = b.find(port);
    if (other == b.end() || spec.has_value() != other->second.has_value()) return false;
    if (spec && !sameSpec(*spec, *other->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // bothWays decodes the text twice, with simdjson first and then with the tolerant reader alone,
  // and leaves the fallback switch off afterwards.
  const auto [specs, tolerant] = bothWays([&] { return be::decodeSpecs(in); });
  FUZZ_CHECK(specs.has_value() == tolerant.has_value());
  // A rejected text must give the same nonempty message both ways, and simdjson must have refused
  // no rewritten text.
  if (!specs) {
    FUZZ_CHECK(!specs.error().text().empty());
    FUZZ_CHECK(specs.error().text() == tolerant.error().text());
    FUZZ_CHECK(lb::json::rereadFailures() == 0);
    return 0;
  }
  // An accepted text must give equal specs both ways.
  FUZZ_CHECK(sameSpecs(*specs, *tolerant));
  return 0;
}
