#pragma once
// Notes for the operator while no etcd endpoint can be reached: the client
// itself keeps trying quietly, so without them a wrong endpoint, a cluster
// that is down or a blocked network would leave no trace in the log.
// Private to src/etcd.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "etcd/connection.hpp"
#include "etcd/outage_reporter.hpp"

namespace etcd::detail {

// Looks at the channels' states on a thread of its own and writes the notes:
// at warn, each endpoint with the reason its last attempt failed; at info,
// the endpoint connected again.
class ConnectivityMonitor {
 public:
  ConnectivityMonitor(std::shared_ptr<Connection> connection, std::vector<std::string> endpoints,
                      Clock::duration firstAfter, Clock::duration longestGap);
  ~ConnectivityMonitor();
  ConnectivityMonitor(const ConnectivityMonitor&) = delete;
  ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

 private:
  void run();
  void look();
  // Why endpoint i cannot be reached, from one short call; nothing when it answered.
  std::optional<std::string> probe(size_t i);

  std::shared_ptr<Connection> connection_;
  const std::vector<std::string> endpoints_;
  const Clock::duration period_;
  const Clock::duration probeTimeout_;
  OutageReporter reporter_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace etcd::detail
