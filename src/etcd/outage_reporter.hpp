#pragma once
// The schedule of the notes about an etcd that cannot be reached. Private to
// src/etcd.

#include <chrono>
#include <optional>

namespace etcd::detail {

using Clock = std::chrono::steady_clock;

// When the notes come: the first after `firstAfter` without a connection,
// the next `2 * firstAfter` later, each gap twice the one before up to
// `longestGap`; one note when a connection is made again after a warning.
class OutageReporter {
 public:
  enum class Note { None, Unreachable, Reachable };

  OutageReporter(Clock::duration firstAfter, Clock::duration longestGap);

  // One look at the endpoints at `now`: whether one is connected, or, when
  // none is, whether any is trying (an endpoint nobody has asked to connect
  // says nothing either way).
  Note observe(Clock::time_point now, bool connected, bool trying);
  // The warning asked for has been written: a connection made again is told.
  void warned() { warned_ = true; }
  // How long the outage has lasted at `now` (zero when there is none).
  Clock::duration outage(Clock::time_point now) const;

 private:
  Clock::duration firstAfter_;
  Clock::duration longestGap_;
  std::optional<Clock::time_point> downSince_;
  Clock::time_point nextNote_{};
  Clock::duration gap_{};
  bool warned_ = false;
};

}  // namespace etcd::detail
