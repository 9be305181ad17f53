// The floor of a spec application: the least a peer must do to turn an etcd
// put into the daemon's Data Plane requests. It is a process of its own, as
// the daemon is, follows a key through the same etcd client, and on each
// event sends a recorded request sequence again by a bare libcurl loop over
// one kept connection, doing nothing else on the way.
//
// Usage: floor_peer ETCD_ENDPOINT
// road_bench drives it through etcd:
//   put /bench-floor/load "<emulator URL>\n<recording file>"
//       the peer reads the recording and connects to the URL unless
//       connected to it already;
//   put /bench-floor/go
//       the peer sends the loaded recording;
//   put /bench-floor/close
//       the peer closes its connection.
// The peer answers each put of revision R by putting /bench-floor-ack:
// "R done", or "R failed: <why>".

#include <iostream>
#include <memory>
#include <string>

#include "replay.hpp"
#include "support/etcd_client.hpp"

namespace {

const std::string floorPrefix = "/bench-floor/";
const std::string loadKey = floorPrefix + "load";
const std::string goKey = floorPrefix + "go";
const std::string closeKey = floorPrefix + "close";
const std::string ackKey = "/bench-floor-ack";

struct Peer {
  testsupport::EtcdClient& kv;
  std::unique_ptr<bench::Replayer> replayer;
  std::string url;
  bench::Recording recording;

  lb::Result<void> load(const std::string& value) {
    const size_t eol = value.find('\n');
    if (eol == std::string::npos) return lb::fail("load wants \"<URL>\\n<file>\"");
    lb::Result<bench::Recording> r = bench::loadRecording(value.substr(eol + 1));
    if (!r) return lb::fail(r.error());
    recording = std::move(*r);
    if (value.compare(0, eol, url) == 0 && replayer) return {};
    url = value.substr(0, eol);
    replayer = std::make_unique<bench::Replayer>(url);
    return replayer->warmUp("/v3/services/haproxy/configuration/version");
  }

  // Out of line: road_bench counts the instructions from its entry to its exit.
  [[gnu::noinline]] lb::Result<void> go() {
    if (!replayer) return lb::fail("nothing loaded");
    return replayer->replay(recording);
  }

  void ack(int64_t revision, const lb::Result<void>& outcome) {
    const std::string rev = std::to_string(revision);
    const std::string text = outcome ? rev + " done" : rev + " failed: " + outcome.error().text();
    if (const auto put = kv.put(ackKey, text); !put) std::cerr << "floor_peer: ack: " << put.error().text() << "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: floor_peer ETCD_ENDPOINT\n";
    return 2;
  }
  etcd::Config config;
  config.endpoints = {argv[1]};
  lb::Result<std::unique_ptr<testsupport::EtcdClient>> kv = testsupport::EtcdClient::connect(config);
  if (!kv) {
    std::cerr << "floor_peer: " << kv.error().text() << "\n";
    return 1;
  }
  Peer peer{**kv, nullptr, {}, {}};
  const std::unique_ptr<etcd::WatchStream> stream = (*kv)->watch(floorPrefix, true);
  while (const auto resp = stream->next()) {
    for (const etcd::Event& ev : resp->events) {
      if (ev.type != etcd::EventType::Put) continue;
      if (ev.kv.key == goKey) {
        peer.ack(ev.kv.modRevision, peer.go());
      } else if (ev.kv.key == loadKey) {
        peer.ack(ev.kv.modRevision, peer.load(ev.kv.value));
      } else if (ev.kv.key == closeKey) {
        peer.replayer.reset();
        peer.ack(ev.kv.modRevision, {});
      }
    }
  }
  std::cerr << "floor_peer: the watch ended\n";
  return 1;
}
