/*
 * Decides from repeated looks when an outage note is due: the first look with no connection while
 * trying starts the clock, the gap between notes doubles, and a connection clears the outage.
 */
#include "etcd/outage_reporter.hpp"

#include <algorithm>
#include <utility>

namespace etcd::detail {

OutageReporter::OutageReporter(Clock::duration firstAfter, Clock::duration longestGap)
    : firstAfter_(firstAfter), longestGap_(longestGap) {}

OutageReporter::Note OutageReporter::observe(Clock::time_point now, bool connected, bool trying) {
  if (connected) {
    downSince_.reset();
    return std::exchange(warned_, false) ? Note::Reachable : Note::None;
  }
  if (!trying) return Note::None;
  if (!downSince_) {
    downSince_ = now;
    nextNote_ = now + firstAfter_;
    gap_ = firstAfter_;
  }
  if (now < nextNote_) return Note::None;
  // With firstAfter 10s and longestGap 60s, notes come at 10s, 30s, 70s, 130s.
  gap_ = std::min(gap_ * 2, longestGap_);
  nextNote_ = now + gap_;
  return Note::Unreachable;
}

Clock::duration OutageReporter::outage(Clock::time_point now) const {
  return downSince_ ? now - *downSince_ : Clock::duration::zero();
}

}  // namespace etcd::detail
