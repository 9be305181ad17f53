/*
 * Brings one backend's servers in line with one port of a spec. applyOne reads the backend's
 * current servers, builds a data-plane record for each spec endpoint with toHAPServer, and splits
 * the names into adds, replaces and deletes by set arithmetic. Every write carries the caller's
 * request options, and the first failed call stops the rest and returns its error.
 */
#include "be/watcher.hpp"
#include "logutil/context_logger.hpp"
#include "set.hpp"
#include "util/quote.hpp"

namespace be {

using logutil::Int;
using logutil::String;
using logutil::Strings;

// Zero means "not given" in the health-check record, so it becomes an absent value: Rise 0 leaves
// rise unset, while Rise 3 gives 3.
std::optional<int64_t> nilForZeroInt64p(int64_t n) {
  if (n == 0) return std::nullopt;
  return n;
}

dataplane::Server toHAPServer(const std::string& name, const beServer& s) {
  dataplane::Server out;
  out.name = name;
  out.address = s.Address.string();
  out.port = s.Port;
  if (s.BackupEndpoint) out.backup = "enabled";
  if (s.SendProxyHeader) out.sendProxy = "enabled";
  const healthCheckConfig& hc = s.HealthChecks;
  // Any other type leaves check, inter, rise and fall unset, even when the interval or counts are
  // non-zero.
  if (hc.Type.Type == "tcp") {
    out.check = "enabled";
    out.inter = nilForZeroInt64p(hc.IntervalMilliseconds);
    out.rise = nilForZeroInt64p(hc.Rise);
    out.fall = nilForZeroInt64p(hc.Fall);
  }
  return out;
}

std::vector<std::string> serverNames(const lbSpec& spec) {
  std::vector<std::string> names;
  names.reserve(spec.Endpoints.size());
  for (const auto& entry : spec.Endpoints) names.push_back(entry.first);
  return names;
}

std::vector<std::string> hapServerNames(const std::vector<dataplane::Server>& xs) {
  std::vector<std::string> names;
  names.reserve(xs.size());
  for (const dataplane::Server& x : xs) names.push_back(x.name);
  return names;
}

// Brings the servers of one backend in line with one port of a spec, inside
// the caller's transaction. The server list is read outside the transaction;
// every server that the spec does not name is deleted.
lb::Result<> backendWatcher::applyOne(const lb::Context& ctx, const std::string& be, const lbSpec& spec,
                                      const std::vector<dataplane::RequestOption>& opts) {
  const logutil::Logger l = logutil::loggerFromContext(ctx).with({String("be_name", be)});
  const auto& specServers = spec.Endpoints;
  const set<std::string> specNames = newSet(serverNames(spec));
  l.info("applying spec", {Strings("spec_server_names", specNames.slice())});

  const lb::Result<std::vector<dataplane::Server>> cur = dp.Servers(ctx, be);
  if (!cur) return lb::fail(cur.error());
  const set<std::string> curNames = newSet(hapServerNames(*cur));

  std::unordered_map<std::string, dataplane::Server> servers;
  servers.reserve(specServers.size());
  for (const auto& [name, endpoint] : specServers) {
    // Every server is built before the first write, so a null endpoint fails the port with nothing
    // sent.
    if (!endpoint) return lb::fail("endpoint " + lb::quote(name) + " has no server record (null)");
    servers.emplace(name, toHAPServer(name, *endpoint));
  }

  // Example: spec {a,b} and current {b,c} give add {a}, replace {b} and delete {c}.
  const set<std::string> toAdd = setDifference(specNames, curNames);
  const set<std::string> toUpdate = setIntersect(curNames, specNames);
  const set<std::string> toDelete = setDifference(curNames, specNames);
  l.info("computed change set",
         {Int("nadd", static_cast<int64_t>(toAdd.size())), Int("nupdate", static_cast<int64_t>(toUpdate.size())),
          Int("ndelete", static_cast<int64_t>(toDelete.size()))});

  for (const std::string& name : toAdd.slice()) {
    // Names in toAdd and toUpdate come from specNames, and every one of them is a key of servers,
    // so at() finds each.
    if (auto r = dp.AddServer(ctx, be, servers.at(name), opts); !r) return lb::fail(r.error());
  }
  for (const std::string& name : toUpdate.slice()) {
    if (auto r = dp.ReplaceServer(ctx, be, servers.at(name), opts); !r) return lb::fail(r.error());
  }
  for (const std::string& name : toDelete.slice()) {
    if (auto r = dp.DeleteServer(ctx, be, name, opts); !r) return lb::fail(r.error());
  }
  return {};
}

}  // namespace be
