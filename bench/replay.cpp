/*
 * Saves recorded daemon request sequences to files and loads them back, then sends them again
 * through one reused libcurl easy handle, so the keep-alive connection that warmUp opens carries
 * every later request. Every answer body is collected into the shared answer_ buffer, which replay
 * clears before each request. A replayed begin gives a new transaction id, and each later target
 * then carries that id in place of the recorded one. The Recording overload takes the recorded id
 * from the last request's path and fails at the first status that differs from the recorded one.
 */
#include "replay.hpp"

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "support/files.hpp"

namespace bench {

namespace {

// Whether a POST to this path begins a transaction; the path may end in "/".
bool isBegin(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path == "/v3/services/haproxy/transactions";
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  // libcurl hands over size * n bytes; returning any other count makes it abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The "id" member of a begin's answer, {"_version":N,"id":"<uuid>",...}.
std::string transactionId(const std::string& body) {
  const std::string_view key = "\"id\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  // Example: {"_version":3,"id":"ab"} gives "ab"; with no closing quote, find gives npos and the
  // rest of the body is taken.
  return body.substr(from, body.find('"', from) - from);
}

// The id in a commit's path, ".../transactions/<id>" with or without a final "/".
std::string committedTxid(const Recording& recording) {
  // The last request is taken to be the commit; loadRecording refuses an empty recording, so
  // back() has an element.
  std::string_view path = recording.requests.back().path;
  if (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

lb::Result<void> saveRecording(const std::string& path, const Recording& recording) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < recording.requests.size(); ++i) {
    const dpemu::Request& r = recording.requests[i];
    // The body goes out raw, after its length, so it may hold tabs or line feeds.
    out << r.method << '\t' << r.target << '\t' << r.path << '\t' << recording.statuses.at(i) << '\t' << r.body.size()
        << '\n'
        << r.body << '\n';
  }
  out.close();
  // Checked after close, so a failed flush is caught as well as a failed open or write.
  if (!out) return lb::fail("cannot write " + path);
  return {};
}

lb::Result<Recording> loadRecording(const std::string& path) {
  const lb::Result<std::string> read = testsupport::readFile(path);
  if (!read) return lb::fail(read.error());
  const std::string& text = *read;
  Recording out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return lb::fail(path + ": cut off");
    std::vector<std::string_view> fields;
    // The last field ends at the line feed rather than at a tab.
    for (size_t from = at; from <= eol;) {
      const size_t tab = std::min(text.find('\t', from), eol);
      fields.emplace_back(text.data() + from, tab - from);
      from = tab + 1;
    }
    long status = 0;
    size_t bodySize = 0;
    // The last test requires the body's closing line feed: with eol at 20 and 5 body bytes (21 to
    // 25), byte 26 must exist.
    if (fields.size() != 5 || std::from_chars(fields[3].begin(), fields[3].end(), status).ec != std::errc{} ||
        std::from_chars(fields[4].begin(), fields[4].end(), bodySize).ec != std::errc{} ||
        eol + 1 + bodySize >= text.size()) {
      return lb::fail(path + ": malformed line at byte " + std::to_string(at));
    }
    dpemu::Request r;
    r.method = fields[0];
    r.target = fields[1];
    r.path = fields[2];
    r.body = text.substr(eol + 1, bodySize);
    out.requests.push_back(std::move(r));
    out.statuses.push_back(status);
    // Skips the body and the line feed after it.
    at = eol + 1 + bodySize + 1;
  }
  if (out.requests.empty()) return lb::fail(path + ": no requests");
  return out;
}

// The daemon's client sends these headers too.
struct Replayer::Easy {
  // Destroyed through Replayer's unique_ptr; the destructor is defaulted further down, where Easy
  // is a complete type.
  CURL* h = curl_easy_init();
  curl_slist* plain = curl_slist_append(nullptr, "Accept: application/json");
  curl_slist* withBody =
      curl_slist_append(curl_slist_append(nullptr, "Accept: application/json"), "Content-Type: application/json");
  ~Easy() {
    curl_slist_free_all(plain);
    curl_slist_free_all(withBody);
    curl_easy_cleanup(h);
  }
};

Replayer::Replayer(std::string baseURL) : easy_(std::make_unique<Easy>()), baseURL_(std::move(baseURL)) {
  CURL* h = easy_->h;
  // NOPROXY "*" keeps proxy environment variables from rerouting the loopback requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer_);
}

Replayer::~Replayer() = default;

lb::Result<void> Replayer::warmUp(const std::string& target) {
  CURL* h = easy_->h;
  curl_easy_setopt(h, CURLOPT_URL, (baseURL_ + target).c_str());
  // Both calls undo the method that an earlier replayed request left on the shared handle.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy_->plain);
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return lb::fail("warm-up " + target + ": " + curl_easy_strerror(rc));
  }
  return {};
}

lb::Result<Replayed> Replayer::replay(const std::vector<dpemu::Request>& recorded, const std::string& recordedTxid) {
  CURL* h = easy_->h;
  Replayed out;
  out.statuses.reserve(recorded.size());
  out.started = std::chrono::steady_clock::now();
  // Until the begin has been answered, the recorded id is replaced by itself, so targets stay as
  // recorded.
  std::string txid = recordedTxid;
  for (const dpemu::Request& r : recorded) {
    std::string target = r.target;
    // Only the first occurrence in a target is replaced.
    if (const size_t at = target.find(recordedTxid); at != std::string::npos) {
      target.replace(at, recordedTxid.size(), txid);
    }
    curl_easy_setopt(h, CURLOPT_URL, (baseURL_ + target).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (!r.body.empty()) {
      // The size is given explicitly, so the body's length is not taken from its first NUL byte.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    }
    // A custom method is needed for everything except GET and a POST with a body; a PUT with a
    // body keeps the body and is sent as PUT.
    if (r.method != "GET" && !(r.method == "POST" && !r.body.empty())) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // Content-Type goes with every method except GET and DELETE, even when the body is empty.
    const bool sendsBody = r.method != "GET" && r.method != "DELETE";
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, sendsBody ? easy_->withBody : easy_->plain);
    answer_.clear();
    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      return lb::fail(r.method + " " + target + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.statuses.push_back(status);
    // Only a begin's answer resets the id; every later target uses the new one.
    if (r.method == "POST" && isBegin(r.path)) txid = transactionId(answer_);
  }
  return out;
}

lb::Result<void> Replayer::replay(const Recording& recording) {
  const lb::Result<Replayed> r = replay(recording.requests, committedTxid(recording));
  if (!r) return lb::fail(r.error());
  // Both lists hold one status per request, because replay returns one per request or fails.
  for (size_t i = 0; i < recording.statuses.size(); ++i) {
    if (r->statuses.at(i) != recording.statuses[i]) {
      const dpemu::Request& diverged = recording.requests[i];
      return lb::fail("the replay diverged at " + diverged.method + " " + diverged.target + ": " +
                      std::to_string(r->statuses[i]) + " instead of " + std::to_string(recording.statuses[i]));
    }
  }
  return {};
}

}  // namespace bench
