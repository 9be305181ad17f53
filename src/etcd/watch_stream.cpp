#include "etcd/watch_stream.hpp"

#include "etcd/log.hpp"
#include "util/quote.hpp"

namespace etcd::detail {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kFirstBackoff = 100ms;
constexpr Clock::duration kMaxBackoff = 2s;
// A stream that ends sooner after its watch was created is a failure: its
// pause keeps growing, and such interruptions are noted at most
// kYoungNotesPerWindow times in kNoteWindow, so that a member or a middlebox
// that closes every connection soon after it opens is neither hammered nor
// echoed in the log, while a few failovers in a row are all told.
constexpr Clock::duration kHealthyStream = 10s;
constexpr Clock::duration kNoteWindow = 1min;
constexpr size_t kYoungNotesPerWindow = 4;

WatchResponse toWatchResponse(const etcdserverpb::WatchResponse& raw) {
  WatchResponse out;
  out.revision = raw.header().revision();
  out.canceled = raw.canceled();
  out.compactRevision = raw.compact_revision();
  out.cancelReason = raw.cancel_reason();
  out.events.reserve(static_cast<size_t>(raw.events_size()));
  for (const mvccpb::Event& e : raw.events()) {
    out.events.push_back(
        Event{e.type() == mvccpb::Event::DELETE ? EventType::Delete : EventType::Put, toKeyValue(e.kv())});
  }
  return out;
}

}  // namespace

GrpcWatchStream::GrpcWatchStream(std::shared_ptr<Connection> connection, std::string key, std::string rangeEnd,
                                 WatchOptions options)
    : connection_(std::move(connection)),
      key_(std::move(key)),
      rangeEnd_(std::move(rangeEnd)),
      nextRevision_(options.startRevision),
      onCreated_(std::move(options.onCreated)) {
  if (options.stop.stop_possible()) onStop_.emplace(options.stop, [this] { cancel(); });
}

GrpcWatchStream::~GrpcWatchStream() {
  onStop_.reset();  // waits for a stop that is cancelling the stream right now
  cancel();
  if (stream_) closeStream(true);
}

void GrpcWatchStream::establish(Clock::time_point deadline) {
  WatchResponse out;
  while (Clock::now() < deadline) {
    switch (advance(deadline, out)) {
      case Step::Created:
      case Step::Ended:
        return;
      case Step::Delivered:
        pending_ = std::move(out);
        return;
      case Step::Broken:
        if (!backOff(deadline)) return;
        break;
    }
  }
}

std::optional<WatchResponse> GrpcWatchStream::next() {
  if (isCanceled()) return std::nullopt;
  if (pending_) return std::exchange(pending_, std::nullopt);
  WatchResponse out;
  for (;;) {
    switch (advance(Clock::time_point::max(), out)) {
      case Step::Delivered:
        return out;
      case Step::Ended:
        return std::nullopt;
      case Step::Created:
        break;
      case Step::Broken:
        if (!backOff(Clock::time_point::max())) return std::nullopt;
        break;
    }
  }
}

void GrpcWatchStream::cancel() {
  std::lock_guard lock(mutex_);
  canceled_ = true;
  if (context_) context_->TryCancel();
  wake_.notify_all();
}

GrpcWatchStream::Step GrpcWatchStream::advance(Clock::time_point deadline, WatchResponse& out) {
  if (ended_) return Step::Ended;
  if (!stream_ && !open(deadline)) return isCanceled() ? Step::Ended : Step::Broken;

  etcdserverpb::WatchResponse raw;
  if (!stream_->Read(&raw)) {
    grpc::Status status = closeStream(false);
    if (isCanceled()) return Step::Ended;
    connection_->moveOn(endpoint_);
    const Clock::time_point now = Clock::now();
    const bool wasLive = std::exchange(live_, false);
    const bool healthy = wasLive && now - createdAt_ >= kHealthyStream;
    if (healthy) backoff_ = Clock::duration::zero();
    // One note per interruption of a healthy stream and per failure that
    // will not pass by itself, a few a minute while streams keep ending
    // young; the attempts to resume through an outage stay quiet.
    if (healthy || !isRetryable(status) || (wasLive && youngNoteAllowed(now))) {
      note("warn", "etcd watch of " + lb::quote(key_) + " interrupted, resuming at revision " +
                       std::to_string(nextRevision_) + ": " + describe(status));
    }
    return Step::Broken;
  }
  // An expired or unknown token is only checked when a watch is created and
  // comes back as a cancellation, not as a failed call.
  if (raw.canceled() && connection_->usesAuth() && isTokenError(raw.cancel_reason())) {
    closeStream(true);
    if (auto renewed = connection_->refreshToken(tokenSent_); !renewed) {
      note("warn", "etcd watch of " + lb::quote(key_) + ": " + renewed.error().text());
    }
    return Step::Broken;
  }
  if (raw.created() && !raw.canceled()) {
    const bool first = !std::exchange(created_, true);
    if (first && nextRevision_ == 0) nextRevision_ = raw.header().revision() + 1;
    // The pause starts anew only once this stream has lived long enough.
    createdAt_ = Clock::now();
    live_ = true;
    if (first && onCreated_) onCreated_();
    return Step::Created;
  }
  out = toWatchResponse(raw);
  record(raw);
  if (raw.canceled()) {
    ended_ = true;
    closeStream(true);
  }
  return Step::Delivered;
}

void GrpcWatchStream::record(const etcdserverpb::WatchResponse& raw) {
  if (raw.events_size() > 0) {
    nextRevision_ = raw.events(raw.events_size() - 1).kv().mod_revision() + 1;
  } else if (!raw.canceled()) {
    // A progress notice: the store has sent everything up to its revision.
    nextRevision_ = std::max(nextRevision_, raw.header().revision() + 1);
  }
}

bool GrpcWatchStream::open(Clock::time_point deadline) {
  auto ready = connection_->awaitReady(deadline, [this] { return isCanceled(); });
  if (!ready) return false;
  endpoint_ = *ready;
  auto context = std::make_shared<grpc::ClientContext>();
  // Without it a member cut off from its cluster keeps the stream open and silent.
  context->AddMetadata("hasleader", "true");
  tokenSent_ = connection_->authorize(*context);
  {
    std::lock_guard lock(mutex_);
    if (canceled_) return false;
    context_ = context;
  }
  serving_ = connection_->endpoint(endpoint_);
  stream_ = serving_->watch->Watch(context.get());

  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(key_);
  create->set_range_end(rangeEnd_);
  create->set_start_revision(nextRevision_);
  if (stream_->Write(request)) return true;
  closeStream(false);
  connection_->moveOn(endpoint_);
  return false;
}

grpc::Status GrpcWatchStream::closeStream(bool abandon) {
  if (abandon) {
    std::lock_guard lock(mutex_);
    context_->TryCancel();
  }
  etcdserverpb::WatchResponse discard;
  while (stream_->Read(&discard)) {
  }
  grpc::Status status = stream_->Finish();
  stream_.reset();
  serving_.reset();
  std::lock_guard lock(mutex_);
  context_.reset();
  return status;
}

bool GrpcWatchStream::backOff(Clock::time_point deadline) {
  Clock::duration wait = std::min(backoff_, deadline - Clock::now());
  backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kMaxBackoff);
  return pause(std::max(wait, Clock::duration::zero()));
}

bool GrpcWatchStream::youngNoteAllowed(Clock::time_point now) {
  if (!noteWindowStart_ || now - *noteWindowStart_ >= kNoteWindow) {
    noteWindowStart_ = now;
    youngNotes_ = 0;
  }
  return youngNotes_++ < kYoungNotesPerWindow;
}

bool GrpcWatchStream::isCanceled() {
  std::lock_guard lock(mutex_);
  return canceled_;
}

bool GrpcWatchStream::pause(Clock::duration d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return canceled_; });
}

std::string prefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // No key follows every key with this prefix: watch from the prefix on.
  return std::string(1, '\0');
}

}  // namespace etcd::detail
