#include "replay.hpp"

#include <curl/curl.h>

namespace bench {

namespace {

// Whether a POST to this path begins a transaction; the path may end in "/".
bool isBegin(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path == "/v3/services/haproxy/transactions";
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The "id" member of a begin's answer, {"_version":N,"id":"<uuid>",...}.
std::string transactionId(const std::string& body) {
  const std::string_view key = "\"id\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

}  // namespace

// The daemon's client sends these headers too.
struct Replayer::Easy {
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
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer_);
}

Replayer::~Replayer() = default;

lb::Result<void> Replayer::warmUp(const std::string& target) {
  CURL* h = easy_->h;
  curl_easy_setopt(h, CURLOPT_URL, (baseURL_ + target).c_str());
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
  std::string txid = recordedTxid;
  for (const dpemu::Request& r : recorded) {
    std::string target = r.target;
    if (const size_t at = target.find(recordedTxid); at != std::string::npos) {
      target.replace(at, recordedTxid.size(), txid);
    }
    curl_easy_setopt(h, CURLOPT_URL, (baseURL_ + target).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (!r.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.method != "GET" && !(r.method == "POST" && !r.body.empty())) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    const bool sendsBody = r.method != "GET" && r.method != "DELETE";
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, sendsBody ? easy_->withBody : easy_->plain);
    answer_.clear();
    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      return lb::fail(r.method + " " + target + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.statuses.push_back(status);
    if (r.method == "POST" && isBegin(r.path)) txid = transactionId(answer_);
  }
  return out;
}

}  // namespace bench
