#pragma once
// The floor for the Data Plane side of a spec application: a bare libcurl
// loop that sends a recorded request sequence again, one request after the
// other over one keep-alive connection, doing nothing else.

#include <chrono>
#include <string>
#include <vector>

#include "dataplane-emulator/emulator.hpp"
#include "util/error.hpp"

namespace bench {

struct Replayed {
  std::chrono::steady_clock::time_point started;  // as the first request of the sequence went out
  std::vector<long> statuses;
};

// Sends every request of `recorded` to `baseURL` ("http://127.0.0.1:P") with
// its method, target and body, in order, and gives the answer statuses. The
// emulator names transactions afresh, so `recordedTxid` is replaced in the
// targets by the id that the replayed begin is given. `warmUp` is sent first,
// outside the sequence, so that the sequence finds its connection open as
// the daemon's does.
lb::Result<Replayed> replay(const std::string& baseURL, const std::vector<dpemu::Request>& recorded,
                            const std::string& recordedTxid, const std::string& warmUp);

}  // namespace bench
