#include "be/watcher.hpp"

namespace be {

const lb::Error errLostRace("txn failed: value modified since read", lb::ErrorKind::LostRace);

// One read-modify-write attempt on the status record. The put only happens
// when the key's version is still the one read, so a write by anyone else in
// between is never overwritten unseen; the caller tries again.
lb::Result<> backendWatcher::rmwStatus(const lb::Context&, const std::string& group, const std::string& name,
                                       const statusMutator& f) {
  const std::string key = statusKey(prefix, group, name);
  const lb::Result<std::vector<etcd::KeyValue>> got = etcd.get(key);
  if (!got) return lb::fail(lb::Error::wrap("get " + key, got.error()));

  lbStatus prev;
  int64_t version = 0;
  if (!got->empty()) {
    const etcd::KeyValue& kv = got->front();
    version = kv.version;
    lb::Result<lbStatus> decoded = decodeStatus(kv.value);
    if (!decoded) return lb::fail(lb::Error::wrap("unmarshal", decoded.error(), lb::ErrorKind::Malformed));
    prev = std::move(*decoded);
  }

  lbStatus next = prev;
  f(next);
  const lb::Result<std::string> encoded = encodeStatus(next);
  if (!encoded) return lb::fail(lb::Error::wrap("marshal", encoded.error()));

  const lb::Result<bool> held = etcd.putIfVersion(key, version, *encoded);
  if (!held) return lb::fail(lb::Error::wrap("txn", held.error()));
  if (!*held) return lb::fail(errLostRace);
  return {};
}

}  // namespace be
