#pragma once
// The stack an end-to-end benchmark runs on: a real etcd, the Data Plane API
// emulator in this process (so that a commit is timed on the clock of the put
// that caused it), the daemon as a process, and floor_peer, the least a peer
// does to turn the same put into the same requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataplane-emulator/emulator.hpp"
#include "etcd/kv.hpp"
#include "replay.hpp"
#include "road_figures.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace bench {

inline const std::string etcdPrefix = "/bench/";
inline const std::string specRoot = "/bench/config";
inline const std::string readyKey = specRoot + "/ready";
// What road_bench and floor_peer say to each other, outside the daemon's watch.
inline const std::string floorLoadKey = "/bench-floor/load";
inline const std::string floorGoKey = "/bench-floor/go";
inline const std::string floorCloseKey = "/bench-floor/close";
inline const std::string floorAckKey = "/bench-floor-ack";

inline std::string specKey(const std::string& name) { return specRoot + "/web/" + name + "/spec"; }
inline std::string statusKey(const std::string& name) { return specRoot + "/web/" + name + "/status"; }
inline std::string backendName(const std::string& name, int port) {
  return "web--" + name + "--" + std::to_string(port);
}

// The backends of the emulator at start, all empty.
dpemu::Backends seedBackends();

// Answers and commits as the emulator sees them, for its onRequest hook.
class RequestTap {
 public:
  void onRequest(const dpemu::Request& r, int status) {
    const auto at = Clock::now();
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    if (r.method == "PUT" && r.path.find("/transactions/") != std::string::npos) {
      commits_.push_back(at);
      cv_.notify_all();
    }
  }
  size_t commits() {
    std::lock_guard lock(mu_);
    return commits_.size();
  }
  // The time of commit number n (from 1), once it has arrived.
  std::optional<Clock::time_point> waitCommit(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return commits_.size() >= n; })) return std::nullopt;
    return commits_[n - 1];
  }
  std::vector<long> takeStatuses() {
    std::lock_guard lock(mu_);
    return std::exchange(statuses_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> commits_;
  std::vector<long> statuses_;
};

// A minimal watcher of one key through our etcd client: it notes when each
// event is delivered, and does nothing else.
class KeyWatch {
 public:
  KeyWatch(etcd::KV& kv, const std::string& key) : stream_(kv.watch(key, false)), thread_([this] { run(); }) {}
  ~KeyWatch() {
    stream_->cancel();
    thread_.join();
  }

  // The delivery time of the first event seen whose key-value satisfies pred.
  std::optional<Clock::time_point> waitFor(const std::function<bool(const etcd::KeyValue&)>& pred,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [kv, at] : seen_) {
        if (pred(kv)) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void run() {
    while (const auto resp = stream_->next()) {
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      for (const etcd::Event& ev : resp->events) seen_.emplace_back(ev.kv, at);
      cv_.notify_all();
    }
  }

  std::unique_ptr<etcd::WatchStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<etcd::KeyValue, Clock::time_point>> seen_;
  std::thread thread_;
};

// Whether a status record is the one for this spec version.
std::function<bool(const etcd::KeyValue&)> statusOfVersion(int64_t specVersion);

struct Stack {
  explicit Stack(testsupport::TempDir d) : dir(std::move(d)) {}
  std::unique_ptr<testsupport::EtcdServer> etcd;
  std::unique_ptr<testsupport::EtcdClient> kv;
  RequestTap tap;
  std::unique_ptr<dpemu::Emulator> emulator;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> daemon;
  std::unique_ptr<testsupport::Process> floorPeer;
  // What startDaemon adds to the daemon's environment ("NAME=value").
  std::vector<std::string> daemonEnvironment;
};

// A directory of the run's own under $TMPDIR.
testsupport::TempDir runDir(const std::string& tag);

// A fresh stack for a run: etcd, the client of this process, the emulator.
void startStack(Stack& s);

// Starts the daemon and puts the ready key, one put after another, until the
// daemon reports an event. Its watch began after the put of the revision
// before that event's was sent, and before the put of the event's returned.
// `command` is the daemon, or a program that runs it, with its arguments
// before the daemon's own.
void startDaemon(Stack& s, std::vector<std::string> command, std::chrono::seconds giveUpAfter, Figures& f);

// What the daemon sent since the last call, and the answers it got.
Recording takeRecording(Stack& s);

// The last lines of a child's log, for error messages.
std::string logTail(const testsupport::Process& p);
// SIGTERM, then up to `timeout` for the end; false when it has not ended.
bool stop(testsupport::Process& p, std::chrono::milliseconds timeout);

// The floor's own emulator, in the state in which the daemon's emulator was
// when the recordings it is sent began.
class FloorTarget {
 public:
  explicit FloorTarget(int64_t version);
  std::string url() const { return emulator_.url(); }
  RequestTap& tap() { return tap_; }

 private:
  RequestTap tap_;
  dpemu::Emulator emulator_;
};

// floor_peer, the least a peer does to turn a put into the same requests, in
// a process of its own as the daemon is; see floor_peer.cpp.
class FloorPeer {
 public:
  // `command` runs the peer, as for startDaemon.
  FloorPeer(Stack& s, std::vector<std::string> command, std::chrono::seconds giveUpAfter = std::chrono::seconds(30));

  // Has the peer load a recording to send to `target`. The first load is put
  // again until the peer, still starting, has seen one.
  void load(const FloorTarget& target, const Recording& recording);

  // Has the peer close its connection, which would hold up the stop of the
  // target's emulator.
  void close();

  // Puts the trigger and waits for the commit at `target`; gives the time
  // from the put's return to the commit's arrival.
  double run(FloorTarget& target, std::chrono::seconds timeout);

 private:
  // The peer's answer to the put of revision `rev`, "<rev> done" or
  // "<rev> failed: <why>", once it has come.
  std::optional<std::string> ackOf(int64_t rev, std::chrono::milliseconds timeout);
  void expectDone(const std::string& ack, const std::string& what);
  std::string logTail() const;

  Stack& s_;
  KeyWatch acks_;
  std::chrono::seconds giveUpAfter_;
  bool loaded_ = false;
};

}  // namespace bench
