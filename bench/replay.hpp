#pragma once
// The floor for the Data Plane side of a spec application: a bare libcurl
// loop that sends a recorded request sequence again, one request after the
// other over one keep-alive connection, doing nothing else.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dataplane-emulator/emulator.hpp"
#include "util/error.hpp"

namespace bench {

// What the daemon sent for one spec application, and the answers it got.
struct Recording {
  std::vector<dpemu::Request> requests;
  std::vector<long> statuses;
};

// A recording in a file, for the floor peer: per request a line of method,
// target, path, status and body length (tab-separated), then the body and a
// line feed.
lb::Result<void> saveRecording(const std::string& path, const Recording& recording);
lb::Result<Recording> loadRecording(const std::string& path);

struct Replayed {
  std::chrono::steady_clock::time_point started;  // as the first request of the sequence went out
  std::vector<long> statuses;
};

class Replayer {
 public:
  // Requests go to baseURL ("http://127.0.0.1:P") over one connection.
  explicit Replayer(std::string baseURL);
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // A GET outside any sequence, which opens the connection that the
  // sequences then find open, as the daemon finds its own.
  lb::Result<void> warmUp(const std::string& target);

  // Sends every request of `recorded` with its method, target and body, in
  // order, and gives the answer statuses. The emulator names transactions
  // afresh, so `recordedTxid` is replaced in the targets by the id that the
  // replayed begin is given.
  lb::Result<Replayed> replay(const std::vector<dpemu::Request>& recorded, const std::string& recordedTxid);

  // Sends a recording again (its transaction id taken from the commit's
  // path); fails when an answer's status differs from the recorded one.
  lb::Result<void> replay(const Recording& recording);

 private:
  struct Easy;
  std::unique_ptr<Easy> easy_;
  std::string baseURL_;
  std::string answer_;
};

}  // namespace bench
