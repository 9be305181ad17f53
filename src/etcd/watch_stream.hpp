#pragma once
// One etcd watch that outlives broken connections. Private to src/etcd.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "etcd/connection.hpp"
#include "etcd/kv.hpp"

namespace etcd::detail {

class GrpcWatchStream final : public WatchStream {
 public:
  GrpcWatchStream(std::shared_ptr<Connection> connection, std::string key, std::string rangeEnd,
                  WatchOptions options = {});
  ~GrpcWatchStream() override;

  // Opens the watch and waits until the store has created it or `deadline`
  // has passed, so that a caller who gets the stream back sees every change
  // made after that (when the store was reachable).
  void establish(Clock::time_point deadline);

  std::optional<WatchResponse> next() override;
  void cancel() override;

 private:
  enum class Step { Delivered, Created, Broken, Ended };

  // Reads one response, opening a stream first when there is none.
  Step advance(Clock::time_point deadline, WatchResponse& out);
  bool open(Clock::time_point deadline);
  // Ends the current gRPC stream; `abandon` cancels it first, else it must have ended.
  grpc::Status closeStream(bool abandon);
  void record(const etcdserverpb::WatchResponse& raw);
  // Waits after a failure, longer each time; false once cancelled.
  bool backOff(Clock::time_point deadline);
  // Waits unless cancelled; false once cancelled.
  bool pause(Clock::duration d);
  // Whether the interruption of a stream that ended young may be noted now.
  bool youngNoteAllowed(Clock::time_point now);
  bool isCanceled();

  std::shared_ptr<Connection> connection_;
  const std::string key_;
  const std::string rangeEnd_;
  // Where a new stream starts: the start revision asked for (0: the store's
  // current revision) until the watch was first created, then just after the
  // last revision delivered.
  int64_t nextRevision_ = 0;
  bool created_ = false;  // the store has created the watch once
  size_t endpoint_ = 0;
  std::shared_ptr<const Endpoint> serving_;  // the channel of the current stream
  std::string tokenSent_;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream_;
  std::optional<WatchResponse> pending_;  // a first response that establish() read but must not drop
  bool ended_ = false;
  bool live_ = false;                                 // the store has created the watch on the current stream
  Clock::time_point createdAt_{};                     // of the watch on the current stream
  std::optional<Clock::time_point> noteWindowStart_;  // of the minute youngNotes_ counts in
  size_t youngNotes_ = 0;
  Clock::duration backoff_{0};

  std::mutex mutex_;  // guards what cancel() touches
  std::condition_variable wake_;
  bool canceled_ = false;
  std::shared_ptr<grpc::ClientContext> context_;

  std::function<void()> onCreated_;
  // Cancels the stream on a stop; last, so that it is gone before what cancel() touches.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// The end of the key range holding every key that begins with `prefix`.
std::string prefixRangeEnd(const std::string& prefix);

}  // namespace etcd::detail
