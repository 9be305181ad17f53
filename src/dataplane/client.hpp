#pragma once
// The client of HAProxy's Data Plane API: authenticated JSON requests over
// HTTP (this file and client.cpp) and the configuration resources used
// (backends.cpp, configuration.cpp).
//
// A Client owns one libcurl easy handle, so consecutive requests reuse one
// connection. It is therefore not for concurrent use: one thread at a time
// (the daemon's spec loop is its only user).
//
// Proxies follow the proxy variables (see proxy.hpp), read once
// when the client is made; libcurl's own reading of them is switched off.
// Redirects are followed by the client itself, not by libcurl: 301, 302,
// 303 (a request other than GET or HEAD goes on as a GET without body), 307
// and 308 (method and body kept; a body dropped earlier in the chain stays
// dropped); every other status, 300 included, is the answer. Credentials go
// only to the host and port of the first request and never from https to
// http; the tenth redirect answer ends the request with "stopped after 10
// redirects". A proxy's answer to CONNECT is never taken for the API's: a
// refused tunnel fails the request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane/backends.hpp"
#include "dataplane/configuration.hpp"
#include "dataplane/proxy.hpp"
#include "dataplane/url.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace dataplane {

class Client;

// Sets fields of a Client under construction; applied by NewClient in order.
using ClientOption = std::function<void(Client&)>;

// Query values: key → values in the order added. std::map orders the keys by
// byte, which is the order in which they are sent.
using Query = std::map<std::string, std::vector<std::string>>;

// The options of one request.
struct RequestOpts {
  Query query;
};

// Adds to the options of one request; applied in the order given.
using RequestOption = std::function<void(RequestOpts&)>;

// HTTP basic authentication for every request. An empty user sends no credentials.
ClientOption WithBasicAuth(std::string user, std::string pass);

// Bounds on one request: establishing the connection, and the whole exchange
// including the reading of the answer. Defaults: 10 s and 60 s.
ClientOption WithTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

// Reads the proxy variables through getenv instead of the process
// environment (for tests).
ClientOption WithProxyEnvironment(ProxyConfig::Getenv getenv);

// A fresh RequestOpts with the options applied in order.
RequestOpts newRequestOpts(const std::vector<RequestOption>& opts);

// Adds the query value "version" (decimal).
RequestOption WithVersion(int64_t ver);
// Adds the query value "transaction_id".
RequestOption WithTxn(std::string id);

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // A client of the same API with a handle of its own, sharing no connection
  // with this one, whose requests are bounded by `connect` and `total`: for a
  // last request after a stop cut this client's exchange.
  lb::Result<Client> detached(std::chrono::milliseconds connect, std::chrono::milliseconds total) const;

  // GET /v3/services/haproxy/configuration/version
  lb::Result<int64_t> ConfigurationVersion(const lb::Context& ctx);
  // POST /v3/services/haproxy/transactions
  lb::Result<Transaction> BeginTxn(const lb::Context& ctx, const std::vector<RequestOption>& opts = {});
  // PUT /v3/services/haproxy/transactions/{txid}
  lb::Result<Transaction> CommitTxn(const lb::Context& ctx, std::string_view txid,
                                    const std::vector<RequestOption>& opts = {});
  // DELETE /v3/services/haproxy/transactions/{txid}
  lb::Result<void> AbortTxn(const lb::Context& ctx, std::string_view txid, const std::vector<RequestOption>& opts = {});

  // GET /v3/services/haproxy/configuration/backends/{parent}/servers
  lb::Result<std::vector<Server>> Servers(const lb::Context& ctx, std::string_view parent);
  // POST .../backends/{parent}/servers
  lb::Result<void> AddServer(const lb::Context& ctx, std::string_view parent, const Server& s,
                             const std::vector<RequestOption>& opts = {});
  // PUT .../backends/{parent}/servers/{s.name}
  lb::Result<void> ReplaceServer(const lb::Context& ctx, std::string_view parent, const Server& s,
                                 const std::vector<RequestOption>& opts = {});
  // DELETE .../backends/{parent}/servers/{server}
  lb::Result<void> DeleteServer(const lb::Context& ctx, std::string_view parent, std::string_view server,
                                const std::vector<RequestOption>& opts = {});

 private:
  friend lb::Result<Client> NewClient(std::string_view theURL, const std::vector<ClientOption>& opts);
  friend ClientOption WithBasicAuth(std::string user, std::string pass);
  friend ClientOption WithTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  friend ClientOption WithProxyEnvironment(ProxyConfig::Getenv getenv);

  // Encodes the value to send as JSON.
  using Encoder = std::function<lb::Result<std::string>()>;
  // Decodes a success body into the caller's destination.
  using Decoder = std::function<lb::Result<void>(std::string_view)>;

  // One answer. libcurl reads every answer to its end inside the exchange;
  // `body` holds only the part kept under the limits.
  struct Response {
    long status = 0;
    std::string statusText;  // "404 Not Found"
    std::string body;
    std::optional<lb::Error> readError;  // the answer broke off after its headers
  };

  struct Handle;  // the libcurl easy handle

  // Everything but the handle: what a detached client takes over.
  struct Config {
    URL url;
    URL shown;  // url as error texts show it: without any password
    ProxyConfig proxies;
    std::string user;
    std::string pass;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(60)};
  };

  // One request of a redirect chain.
  struct Hop {
    std::string_view method;
    URL url;
    std::string_view body;
    bool sendAuth = true;  // false once the chain has left the first host and port, or https
    std::string referer;
  };
  // The answer to one hop, with its Location header.
  struct HopAnswer {
    Response response;
    std::string location;
  };

  Client(Config cfg, std::unique_ptr<Handle> http);

  lb::Result<void> getJSON(const lb::Context& ctx, std::string_view path, const Query& q, const Decoder& out);
  lb::Result<void> postJSON(const lb::Context& ctx, std::string_view path, const Query& q, const Encoder& in,
                            const Decoder& out);
  lb::Result<void> putJSON(const lb::Context& ctx, std::string_view path, const Query& q, const Encoder& in,
                           const Decoder& out);
  lb::Result<void> deleteJSON(const lb::Context& ctx, std::string_view path, const Query& q);
  lb::Result<void> doRequestWithBody(const lb::Context& ctx, std::string_view method, std::string_view path,
                                     const Query& q, const Encoder& in, const Decoder& out);
  // Status test, body reading and decoding of an answer to GET, POST or PUT.
  lb::Result<void> decodeAnswer(Response& r, const Decoder& out);

  URL query(std::string_view p, const Query& q) const;
  lb::Result<Response> roundtrip(const lb::Context& ctx, std::string_view method, URL theURL, std::string_view body,
                                 size_t successBodyLimit);
  // Sends one hop; a failure is the cause alone, without the request's name.
  lb::Result<HopAnswer> exchange(const Hop& hop, std::string_view originalMethod, size_t successBodyLimit,
                                 std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);
  // The hop that a redirect answer asks for, or nothing when the answer is final.
  lb::Result<std::optional<Hop>> nextHop(const Hop& hop, const HopAnswer& answer, const URL& first,
                                         size_t hopsSent) const;
  void setHeaders(std::string_view method, const Hop& hop);
  // A request URL built from the base URL as error texts show it.
  std::string shownRequest(const URL& request) const;

  static lb::Error readErrorFromResponseBody(const Response& r);
  static void drainAndClose(Response& r);

  std::unique_ptr<Handle> http_;
  Config cfg_;
};

// Whether a redirected request from `from` to `to` carries the client's own
// credentials, given those of the chain's first request `first`: only to the
// first request's host and port, and never from https to plain http, where
// anyone on the path (a proxy, say) could read them.
bool credentialsFollow(const URL& first, const URL& from, const URL& to);

// Makes the client of the API at theURL. The URL is only parsed here: one
// without scheme or host is accepted and makes every request fail.
lb::Result<Client> NewClient(std::string_view theURL, const std::vector<ClientOption>& opts = {});

}  // namespace dataplane
