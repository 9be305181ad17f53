/*
 * Builds and drives the benchmark's stack: an etcd server and client, a data plane emulator seeded
 * with backends, the daemon under test, and a floor peer that is commanded through etcd keys.
 * startStack must run first, because startDaemon and FloorPeer use the stack's etcd, client and
 * emulator. startDaemon keeps putting a ready key until the daemon's log shows it saw one, and
 * from that revision it times the start-to-watch figure. FloorPeer sends each command as a put and
 * waits on its ack key for a value beginning with that put's revision and ending in " done".
 */
#include "road_stack.hpp"

#include <signal.h>

#include <cstdlib>
#include <iterator>
#include <map>

#include "failure.hpp"

namespace bench {

using namespace std::chrono_literals;

dpemu::Backends seedBackends() {
  dpemu::Backends out;
  out[backendName("small", 80)] = {};
  // One small backend on port 80 and largePorts large ones on ports 10000 upward.
  for (int p = 0; p < largePorts; ++p) out[backendName("large", 10000 + p)] = {};
  return out;
}

std::function<bool(const etcd::KeyValue&)> statusOfVersion(int64_t specVersion) {
  // The trailing comma keeps version 1 from matching a status that holds 12.
  const std::string needle = "\"specVersion\":" + std::to_string(specVersion) + ",";
  return [needle](const etcd::KeyValue& kv) { return kv.value.find(needle) != std::string::npos; };
}

testsupport::TempDir runDir(const std::string& tag) {
  testsupport::TempDir dir("lbsyncd-bench-" + tag);
  if (dir.path().empty()) die("cannot make a directory for the " + tag + " run");
  return dir;
}

void startStack(Stack& s) {
  s.etcd = must(testsupport::EtcdServer::start(), "start etcd");
  etcd::Config config;
  config.endpoints = {s.etcd->endpoint()};
  s.kv = must(testsupport::EtcdClient::connect(config), "connect to etcd");
  s.emulator = std::make_unique<dpemu::Emulator>(
      dpemu::Options{.backends = seedBackends(),
                     .onRequest = [&tap = s.tap](const dpemu::Request& r, int st) { tap.onRequest(r, st); }});
  must(s.emulator->start(), "start emulator");
}

void startDaemon(Stack& s, std::vector<std::string> command, std::chrono::seconds giveUpAfter, Figures& f) {
  const std::string dpURL = s.emulator->url() + "/";
  // Taken before the arguments are assembled and the process spawned, so the figure includes the
  // spawn.
  const auto spawned = Clock::now();
  for (const std::string& arg : {std::string("-etcd-endpoints"), s.etcd->endpoint(), std::string("-dataplane-url"),
                                 dpURL, std::string("-etcd-prefix"), etcdPrefix}) {
    command.push_back(arg);
  }
  s.daemon = std::make_unique<testsupport::Process>(command, s.daemonEnvironment, s.dir.path() + "/lbsyncd.log");
  struct Put {
    Clock::time_point sent, returned;
  };
  std::map<int64_t, Put> puts;
  const auto giveUp = spawned + giveUpAfter;
  const std::string seen = R"("msg":"skipping event")";
  const std::string revField = R"("w_kv_mrev":)";
  // Each put records its send and return times under its revision; the loop repeats until the log
  // names a revision, the deadline passes or the daemon exits.
  for (;;) {
    if (Clock::now() > giveUp || !s.daemon->running()) die("lbsyncd did not start watching:\n" + logTail(*s.daemon));
    const auto sent = Clock::now();
    const int64_t rev = must(s.kv->put(readyKey, ""), "put " + readyKey);
    puts[rev] = Put{sent, Clock::now()};
    const std::string log = s.daemon->stderrText();
    const size_t at = log.find(seen);
    if (at == std::string::npos) continue;
    const size_t field = log.find(revField, at);
    if (field == std::string::npos) die("no w_kv_mrev in the daemon's log:\n" + log);
    // strtoll reads the digits right after the field name.
    const auto first = puts.find(std::strtoll(log.c_str() + field + revField.size(), nullptr, 10));
    if (first == puts.end()) die("the daemon saw a revision that was not put here:\n" + log);
    // The watch began after the previous put was sent; for example, with puts at revisions 5, 6
    // and 7 and the log naming 7, the span runs from put 6's send to put 7's return, or from 7's
    // own send if it was the first put.
    const auto before = first == puts.begin() ? first : std::prev(first);
    f.startToWatchMs = Millis(first->second.returned - spawned).count();
    f.startToWatchSpanMs = Millis(first->second.returned - before->second.sent).count();
    return;
  }
}

Recording takeRecording(Stack& s) {
  Recording r{s.emulator->requests(), s.tap.takeStatuses()};
  s.emulator->clearRequests();
  return r;
}

std::string logTail(const testsupport::Process& p) {
  const std::string text = p.stderrText();
  constexpr size_t tail = 2000;
  // Only the last 2000 characters are kept, so failure messages stay short.
  return text.size() <= tail ? text : text.substr(text.size() - tail);
}

bool stop(testsupport::Process& p, std::chrono::milliseconds timeout) {
  p.signal(SIGTERM);
  // True only if the process exited within the timeout after SIGTERM.
  return p.wait(timeout).has_value();
}

FloorTarget::FloorTarget(int64_t version)
    : emulator_(dpemu::Options{.backends = seedBackends(),
                               .version = version,
                               .onRequest = [this](const dpemu::Request& r, int st) { tap_.onRequest(r, st); }}) {
  must(emulator_.start(), "start the floor's emulator");
}

FloorPeer::FloorPeer(Stack& s, std::vector<std::string> command, std::chrono::seconds giveUpAfter)
    : s_(s), acks_(*s.kv, floorAckKey), giveUpAfter_(giveUpAfter) {
  // The etcd endpoint goes after the caller's arguments.
  command.push_back(s.etcd->endpoint());
  s.floorPeer = std::make_unique<testsupport::Process>(std::move(command), std::vector<std::string>{},
                                                       s.dir.path() + "/floor_peer.log");
}

void FloorPeer::load(const FloorTarget& target, const Recording& recording) {
  const std::string file = s_.dir.path() + "/recording";
  must(saveRecording(file, recording), "save the recording");
  const auto giveUp = Clock::now() + giveUpAfter_;
  for (;;) {
    const int64_t rev = must(s_.kv->put(floorLoadKey, target.url() + "\n" + file), "put " + floorLoadKey);
    // Until the first ack, the put is repeated every 200 ms, because the peer may not be watching
    // yet; after a load has succeeded, a single wait of a third of giveUpAfter must see the ack,
    // or the run ends.
    if (const auto ack = ackOf(rev, loaded_ ? std::chrono::milliseconds(giveUpAfter_) / 3 : 200ms)) {
      loaded_ = true;
      return expectDone(*ack, "load");
    }
    if (loaded_ || Clock::now() > giveUp || !s_.floorPeer->running()) die("floor_peer did not load:\n" + logTail());
  }
}

void FloorPeer::close() {
  const int64_t rev = must(s_.kv->put(floorCloseKey, ""), "put " + floorCloseKey);
  const auto ack = ackOf(rev, 10s);
  if (!ack) die("floor_peer did not close:\n" + logTail());
  expectDone(*ack, "close");
}

double FloorPeer::run(FloorTarget& target, std::chrono::seconds timeout) {
  // Counted before the go key is put, so the wait below is for the next commit only.
  const size_t commitsBefore = target.tap().commits();
  const int64_t rev = must(s_.kv->put(floorGoKey, ""), "put " + floorGoKey);
  const auto from = Clock::now();
  const auto committed = target.tap().waitCommit(commitsBefore + 1, timeout);
  if (!committed) die("the floor made no commit:\n" + logTail());
  const auto ack = ackOf(rev, timeout);
  if (!ack) die("floor_peer did not report its replay:\n" + logTail());
  expectDone(*ack, "replay");
  // The time runs from the put's return to the commit's arrival at the emulator.
  return Millis(*committed - from).count();
}

std::optional<std::string> FloorPeer::ackOf(int64_t rev, std::chrono::milliseconds timeout) {
  const std::string prefix = std::to_string(rev) + " ";
  std::string ack;
  const auto matches = [&](const etcd::KeyValue& kv) {
    // Only a value beginning with this put's revision counts, so acks of earlier commands are
    // passed over.
    if (kv.value.starts_with(prefix)) ack = kv.value;
    return !ack.empty();
  };
  if (!acks_.waitFor(matches, timeout)) return std::nullopt;
  return ack;
}

void FloorPeer::expectDone(const std::string& ack, const std::string& what) {
  // An ack with any other ending ends the run, with the peer's log attached.
  if (!ack.ends_with(" done")) die("floor_peer's " + what + ": " + ack + "\n" + logTail());
}

std::string FloorPeer::logTail() const { return bench::logTail(*s_.floorPeer); }

}  // namespace bench
