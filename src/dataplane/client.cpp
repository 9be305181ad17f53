#include "dataplane/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <stop_token>
#include <system_error>

#include "metrics/metrics.hpp"
#include "util/path.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/trim.hpp"

namespace dataplane {
namespace {

constexpr size_t kSuccessBodyLimit = 4 << 20;
constexpr size_t kErrorBodyLimit = 64 << 10;

bool statusOK(long status) { return status >= 200 && status <= 299; }

// What the libcurl callbacks learn about the answer of one exchange. An
// interim 1xx answer is replaced by the next status line.
struct Exchange {
  size_t successBodyLimit = 0;
  long status = 0;
  std::string statusText;
  std::optional<std::string> location;  // the first Location header
  bool headersDone = false;
  std::string body;

  // True once the headers of the answer (not an interim one) have arrived.
  bool finalHeadersDone() const { return headersDone && status >= 200; }
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// "HTTP/1.1 404 Not Found\r\n" gives status 404 and the status text "404 Not Found".
void readStatusLine(Exchange& x, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  x.status = 0;
  for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    x.status = x.status * 10 + (rest[i] - '0');
  }
  x.statusText = rest;
  x.location.reset();
  x.headersDone = false;
  x.body.clear();
}

size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    readStatusLine(*x, line);
  } else if (line == "\r\n" || line == "\n") {
    x->headersDone = true;
  } else if (startsWithNoCase(line, "location:") && !x->location) {
    std::string_view value = line.substr(9);
    constexpr std::string_view space = " \t\r\n";
    value.remove_prefix(std::min(value.find_first_not_of(space), value.size()));
    value = value.substr(0, value.find_last_not_of(space) + 1);
    x->location = std::string(value);
  }
  return size * n;
}

// Keeps the body up to the limit for its status and throws the rest away as it
// arrives: the answer is always read to its end, so the connection stays usable.
size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const size_t len = size * n;
  const size_t limit = statusOK(x->status) ? x->successBodyLimit : kErrorBodyLimit;
  if (x->body.size() < limit) x->body.append(data, std::min(len, limit - x->body.size()));
  return len;
}

// What a request cut short by a stop reads as, after the request's name.
constexpr std::string_view kCanceled = "context canceled";

// libcurl calls this during a transfer, about once a second even while the
// peer sends nothing; a non-zero answer ends the transfer with
// CURLE_ABORTED_BY_CALLBACK, so a stop cuts a hung request within a second.
int cutWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Lets the context's stop end the transfers of one exchange.
class StopWatch {
 public:
  StopWatch(CURL* h, std::stop_token stop) : h_(h), stop_(std::move(stop)) {
    if (!stop_.stop_possible()) return;
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, cutWhenStopped);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, &stop_);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
  }
  ~StopWatch() {
    if (!stop_.stop_possible()) return;
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, nullptr);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  CURL* h_;
  std::stop_token stop_;
};

// libcurl's own words for a failure. The time spent (" after 3 ms") varies
// from one run to the next and is dropped; a connection failure names the
// system's reason ("Connection refused") where libcurl has only its generic text.
std::string curlCause(CURL* h, CURLcode rc, const char* errbuf) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::string(kCanceled);  // only the stop's callback aborts
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  size_t after = text.find(" after ");
  if (after != std::string::npos) {
    size_t digits = after + 7;
    size_t end = text.find_first_not_of("0123456789", digits);
    if (end != std::string::npos && end > digits && text.compare(end, 3, " ms") == 0)
      text.erase(after, end + 3 - after);
  }
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  const std::string generic = std::string(": ") + curl_easy_strerror(rc);
  if (osErrno != 0 && text.ends_with(generic)) {
    text.resize(text.size() - generic.size());
    text += ": " + std::generic_category().message(static_cast<int>(osErrno));
  }
  return text;
}

// "GET" → "Get", as the method reads in a failed exchange's text.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Referer of a redirected request: the previous URL without user
// information, none when the chain goes from https to http.
std::string refererFor(const URL& previous, const URL& next) {
  if (previous.scheme == "https" && next.scheme == "http") return {};
  URL shown = previous;
  shown.hasUserinfo = false;
  shown.userinfo.clear();
  return redactedText(shown);
}

// host:port as the credentials' rule compares them.
bool sameHostAndPort(const URL& a, const URL& b) {
  const Authority x = authorityOf(a);
  const Authority y = authorityOf(b);
  return x.hostname == y.hostname && x.port == y.port;
}

}  // namespace

bool credentialsFollow(const URL& first, const URL& from, const URL& to) {
  return sameHostAndPort(first, to) && !(from.scheme == "https" && to.scheme != "https");
}

namespace {

// Redirect chains end with an error after this many redirect answers; the
// error names the last Location rather than the request.
constexpr size_t kMaxRedirects = 10;
const lb::Error errTooManyRedirects("stopped after 10 redirects");

lb::Result<void> withCallName(std::string_view op, std::string_view path, lb::Result<void> r) {
  if (r) return r;
  return lb::fail(lb::Error::wrap(std::string(op) + "(" + lb::quote(path) + ")", r.error()));
}

}  // namespace

struct Client::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;

  ~Handle() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

Client::Client(Config cfg, std::unique_ptr<Handle> http) : http_(std::move(http)), cfg_(std::move(cfg)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

ClientOption WithBasicAuth(std::string user, std::string pass) {
  return [user = std::move(user), pass = std::move(pass)](Client& c) {
    c.cfg_.user = user;
    c.cfg_.pass = pass;
  };
}

ClientOption WithTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  return [connect, total](Client& c) {
    c.cfg_.connectTimeout = connect;
    c.cfg_.totalTimeout = total;
  };
}

ClientOption WithProxyEnvironment(ProxyConfig::Getenv getenv) {
  return [getenv = std::move(getenv)](Client& c) { c.cfg_.proxies = ProxyConfig::fromEnvironment(getenv); };
}

RequestOpts newRequestOpts(const std::vector<RequestOption>& opts) {
  RequestOpts o;
  for (const RequestOption& opt : opts) opt(o);
  return o;
}

lb::Result<Client> NewClient(std::string_view theURL, const std::vector<ClientOption>& opts) {
  auto url = parseURL(theURL);
  if (!url) return lb::fail(lb::Error::wrap("dataplane.NewClient", url.error()));
  static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  auto handle = std::make_unique<Client::Handle>();
  if (globalInit == CURLE_OK) handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return lb::fail("dataplane.NewClient: libcurl cannot make an HTTP handle");

  // Error texts show the base URL as the redacted text parses, so that a
  // password that the parser took for a port or a path stays hidden too.
  auto shown = parseURL(lb::redactURL(theURL));
  Client::Config cfg;
  cfg.url = *url;
  cfg.shown = shown ? std::move(*shown) : *url;
  cfg.proxies = ProxyConfig::fromEnvironment([](const char* name) { return std::getenv(name); });
  Client c(std::move(cfg), std::move(handle));
  for (const ClientOption& opt : opts) opt(c);

  CURL* h = c.http_->easy;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects and proxies follow rules that differ from libcurl's (see
  // client.hpp; pinned by tests/dataplane/redirect_test.cpp and
  // proxy_test.cpp): the client handles both itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A proxy's answer to CONNECT is the proxy's, never the API's: it must not
  // reach the header callback, where a status or a Location would be taken
  // for the API's own answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/1.1 keeps the reason phrase of the status line, which error texts show.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Resource paths arrive cleaned and escaped; "/./" or "%2E" must not be reinterpreted.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.cfg_.connectTimeout.count()));
  return c;
}

lb::Result<Client> Client::detached(std::chrono::milliseconds connect, std::chrono::milliseconds total) const {
  // The copy takes every option set on this handle, but no connection.
  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_duphandle(http_->easy);
  if (handle->easy == nullptr) return lb::fail("dataplane: libcurl cannot make an HTTP handle");
  Client c(cfg_, std::move(handle));
  c.cfg_.connectTimeout = connect;
  c.cfg_.totalTimeout = total;
  CURL* h = c.http_->easy;
  // The list belongs to this client's handle; the copy makes its own per request.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  return c;
}

URL Client::query(std::string_view p, const Query& q) const {
  URL u = cfg_.url;
  if (u.opaque.empty()) {
    u.path = lb::pathJoin({cfg_.url.path, p});
    if (u.path.empty() || u.path.back() != '/') u.path += '/';
  }
  u.forceQuery = false;
  u.rawQuery.clear();
  for (const auto& [key, values] : q) {
    for (const std::string& v : values) {
      if (!u.rawQuery.empty()) u.rawQuery += '&';
      u.rawQuery.append(queryEscape(key)).append("=").append(queryEscape(v));
    }
  }
  return u;
}

// Accept and Content-Type follow the method of the first request of a chain
// (a redirected request keeps that request's headers). Credentials: the
// client's own while the chain stays on the first host and port, else those
// in the hop's URL, if any.
void Client::setHeaders(std::string_view method, const Hop& hop) {
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  if (method != "GET" && method != "HEAD" && method != "DELETE" && method != "OPTIONS") {
    list = curl_slist_append(list, "Content-Type: application/json");
  }
  if (!hop.referer.empty()) list = curl_slist_append(list, ("Referer: " + hop.referer).c_str());
  curl_slist_free_all(http_->headers);
  http_->headers = list;
  CURL* h = http_->easy;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  std::optional<Credentials> auth;
  if (hop.sendAuth && !cfg_.user.empty()) {
    auth = Credentials{cfg_.user, cfg_.pass};
  } else if (hop.url.hasUserinfo) {
    auth = credentials(hop.url);
  }
  if (auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, auth->password.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  }
}

// A stop requested on ctx refuses a request before it is sent and cuts one
// in flight; the time-outs bound it otherwise, the whole chain of redirects within one.
lb::Result<Client::Response> Client::roundtrip(const lb::Context& ctx, std::string_view method, URL theURL,
                                               std::string_view body, size_t successBodyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + cfg_.totalTimeout;
  Hop hop{.method = method, .url = std::move(theURL), .body = body, .sendAuth = true, .referer = {}};
  // The first request's URL, set aside once a redirect replaces the hop's.
  std::optional<URL> firstURL;
  // The first hop is shown through the redacted base URL, later ones as they are.
  bool first = true;
  const auto failure = [&](const lb::Error& cause, const std::optional<std::string>& shownURL = std::nullopt) {
    const std::string shown = shownURL ? *shownURL : first ? shownRequest(hop.url) : redactedText(hop.url);
    return lb::fail(methodWord(method) + " " + lb::quote(shown) + ": " + cause.text(), cause.kind());
  };
  if (lb::stopped(ctx)) return failure(lb::Error(std::string(kCanceled), lb::ErrorKind::Cancelled));
  for (size_t sent = 1;; ++sent) {
    auto answer = exchange(hop, method, successBodyLimit, deadline, lb::stopToken(ctx));
    if (!answer) return failure(answer.error());
    auto next = nextHop(hop, *answer, firstURL ? *firstURL : hop.url, sent);
    if (!next) {
      // The limit names the Location as the server wrote it, password hidden.
      if (next.error().is(errTooManyRedirects)) return failure(next.error(), lb::redactURL(answer->location));
      return failure(next.error());
    }
    if (!*next) return std::move(answer->response);
    if (!firstURL) firstURL = std::move(hop.url);
    hop = std::move(**next);
    first = false;
  }
}

std::string Client::shownRequest(const URL& request) const {
  URL u = request;
  u.scheme = cfg_.shown.scheme;
  u.opaque = cfg_.shown.opaque;
  u.hasUserinfo = cfg_.shown.hasUserinfo;
  u.userinfo = cfg_.shown.userinfo;
  u.host = cfg_.shown.host;
  if (cfg_.shown.path != cfg_.url.path) {
    // Part of the password stood in the base path: show the redacted one.
    const std::string base = lb::pathJoin({cfg_.url.path});
    std::string_view resource = request.path;
    resource = resource.starts_with(base) ? resource.substr(base.size()) : std::string_view();
    u.path = lb::pathJoin({cfg_.shown.path, resource});
    if (u.path.empty() || u.path.back() != '/') u.path += '/';
  }
  return redactedText(u);
}

lb::Result<std::optional<Client::Hop>> Client::nextHop(const Hop& hop, const HopAnswer& answer, const URL& first,
                                                       size_t hopsSent) const {
  const long status = answer.response.status;
  if (!isRedirect(status) || answer.location.empty()) return std::optional<Hop>();
  auto ref = parseURL(answer.location);
  if (!ref) {
    return lb::fail("failed to parse Location header " + lb::quote(lb::redactURL(answer.location)) + ": " +
                    ref.error().text());
  }
  if (hopsSent >= kMaxRedirects) return lb::fail(errTooManyRedirects);
  Hop next;
  next.url = resolveReference(hop.url, *ref);
  if (status == 307 || status == 308) {
    // The body of this hop, not the first request's: once a 301, 302 or 303
    // has dropped it, a later 307 or 308 keeps the bodiless GET.
    next.method = hop.method;
    next.body = hop.body;
  } else {
    next.method = hop.method == "GET" || hop.method == "HEAD" ? hop.method : std::string_view("GET");
  }
  next.sendAuth = hop.sendAuth && credentialsFollow(first, hop.url, next.url);
  next.referer = refererFor(hop.url, next.url);
  return std::optional<Hop>(std::move(next));
}

lb::Result<Client::HopAnswer> Client::exchange(const Hop& hop, std::string_view originalMethod, size_t successBodyLimit,
                                               std::chrono::steady_clock::time_point deadline,
                                               const std::stop_token& stop) {
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return lb::fail("unsupported protocol scheme " + lb::quote(hop.url.scheme));
  }
  if (hop.url.host.empty()) return lb::fail("http: no Host in request URL");
  auto proxy = cfg_.proxies.proxyFor(hop.url);
  if (!proxy) return lb::fail(proxy.error());

  CURL* h = http_->easy;
  Exchange x;
  x.successBodyLimit = successBodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string target = requestText(hop.url);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // Always set: an empty proxy means a direct connection, whatever libcurl
  // would read from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // The handle remembers the previous request's method: start from a plain GET.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (!hop.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
  }
  const std::string method(hop.method);
  if (method != "GET" || !hop.body.empty()) {
    if (!(method == "POST" && !hop.body.empty())) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  setHeaders(originalMethod, hop);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));

  const StopWatch stopWatch(h, stop);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  HopAnswer a;
  if (rc != CURLE_OK) {
    std::string cause = curlCause(h, rc, errbuf);
    // Only the stop's callback aborts a transfer; every other failure is the
    // peer's, or the way to it.
    const lb::ErrorKind kind = rc == CURLE_ABORTED_BY_CALLBACK ? lb::ErrorKind::Cancelled : lb::ErrorKind::Unreachable;
    // A tunnel the proxy refused is a failure to reach the API, whatever the
    // proxy answered (libcurl's text names its status).
    long proxyStatus = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (!x.finalHeadersDone() || (proxyStatus != 0 && !statusOK(proxyStatus))) {
      metrics::dataplaneRequest(hop.method, 0);
      return lb::fail(std::move(cause), kind);
    }
    // A redirect is followed even when its body broke off.
    if (!(isRedirect(x.status) && x.location && !x.location->empty()))
      a.response.readError = lb::Error(std::move(cause), kind);
  }
  metrics::dataplaneRequest(hop.method, x.status);
  a.response.status = x.status;
  a.response.statusText = std::move(x.statusText);
  a.response.body = std::move(x.body);
  a.location = x.location.value_or("");
  return a;
}

lb::Error Client::readErrorFromResponseBody(const Response& r) {
  if (r.readError || r.body.empty()) return lb::Error::httpStatus(r.statusText, r.status);
  return lb::Error::httpStatus(r.statusText + ": " + std::string(lb::trimSpace(r.body)), r.status);
}

// libcurl has read the answer to its end already, throwing away what lay
// beyond the limits as it arrived, so the connection is ready for the next
// request; what is left is to let go of the part that was kept.
void Client::drainAndClose(Response& r) {
  r.body.clear();
  r.body.shrink_to_fit();
}

lb::Result<void> Client::decodeAnswer(Response& r, const Decoder& out) {
  struct Closer {
    Response& r;
    ~Closer() { drainAndClose(r); }
  } closer{r};
  if (!statusOK(r.status)) return lb::fail(lb::Error::wrap("status", readErrorFromResponseBody(r)));
  if (r.readError) return lb::fail(lb::Error::wrap("read", *r.readError));
  if (auto ok = out(r.body); !ok) return lb::fail(lb::Error::wrap("unmarshal", ok.error(), lb::ErrorKind::Malformed));
  return {};
}

lb::Result<void> Client::getJSON(const lb::Context& ctx, std::string_view path, const Query& q, const Decoder& out) {
  auto exchange = [&]() -> lb::Result<void> {
    auto r = roundtrip(ctx, "GET", query(path, q), {}, kSuccessBodyLimit);
    if (!r) return lb::fail(lb::Error::wrap("roundtrip", r.error()));
    return decodeAnswer(*r, out);
  };
  return withCallName("getJSON", path, exchange());
}

lb::Result<void> Client::postJSON(const lb::Context& ctx, std::string_view path, const Query& q, const Encoder& in,
                                  const Decoder& out) {
  return withCallName("postJSON", path, doRequestWithBody(ctx, "POST", path, q, in, out));
}

lb::Result<void> Client::putJSON(const lb::Context& ctx, std::string_view path, const Query& q, const Encoder& in,
                                 const Decoder& out) {
  return withCallName("putJSON", path, doRequestWithBody(ctx, "PUT", path, q, in, out));
}

lb::Result<void> Client::doRequestWithBody(const lb::Context& ctx, std::string_view method, std::string_view path,
                                           const Query& q, const Encoder& in, const Decoder& out) {
  auto body = in();
  if (!body) return lb::fail(lb::Error::wrap("marshal", body.error()));
  auto r = roundtrip(ctx, method, query(path, q), *body, kSuccessBodyLimit);
  if (!r) return lb::fail(lb::Error::wrap("roundtrip", r.error()));
  return decodeAnswer(*r, out);
}

lb::Result<void> Client::deleteJSON(const lb::Context& ctx, std::string_view path, const Query& q) {
  auto exchange = [&]() -> lb::Result<void> {
    auto r = roundtrip(ctx, "DELETE", query(path, q), {}, 0);
    if (!r) return lb::fail(lb::Error::wrap("roundtrip", r.error()));
    struct Closer {
      Response& r;
      ~Closer() { drainAndClose(r); }
    } closer{*r};
    if (!statusOK(r->status)) return lb::fail(lb::Error::wrap("status", readErrorFromResponseBody(*r)));
    return {};
  };
  return withCallName("deleteJSON", path, exchange());
}

}  // namespace dataplane
