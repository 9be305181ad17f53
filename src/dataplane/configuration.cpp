/*
 * Implements the configuration-version query and the transaction calls of the Data Plane API, plus
 * the request options that add "version" and "transaction_id" query values. Each method builds its
 * path, runs one request through the client's JSON helpers with a decoder that fills a local
 * value, and returns that value or the helper's error unchanged.
 */
#include <string>

#include "dataplane/client.hpp"
#include "dataplane/json.hpp"
#include "util/path.hpp"

namespace dataplane {
namespace {

constexpr std::string_view kVersionPath = "/v3/services/haproxy/configuration/version";
constexpr std::string_view kTransactionsPath = "/v3/services/haproxy/transactions";

lb::Result<void> decodeVersion(std::string_view body, int64_t& out) {
  // The whole body must be one JSON integer; the empty name is passed because the value is the
  // document itself, not a member.
  return json::decodeDocument(body, [&](json::Element e) { return json::decodeInt(e, "", out); });
}

lb::Result<void> decodeTransaction(std::string_view body, Transaction& t) {
  return json::decodeDocument(body, [&](json::Element e) -> lb::Result<void> {
    // A null body yields a default-constructed Transaction rather than an error.
    if (e.is_null()) return {};
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return lb::fail(json::typeError(e, "", "transaction object"));
    // Members other than _version, id and status are skipped; if a member repeats, the later value
    // overwrites the earlier one.
    for (auto [key, value] : obj) {
      lb::Result<void> ok;
      if (lb::json::memberNamed(key, "_version")) {
        ok = json::decodeInt(value, "_version", t.version);
      } else if (lb::json::memberNamed(key, "id")) {
        ok = json::decodeString(value, "id", t.id);
      } else if (lb::json::memberNamed(key, "status")) {
        ok = json::decodeString(value, "status", t.status);
      }
      if (!ok) return ok;
    }
    return {};
  });
}

// The request body for beginning and committing a transaction is an empty JSON object; the options
// travel in the query.
lb::Result<std::string> emptyObject() { return std::string("{}"); }

}  // namespace

RequestOption WithVersion(int64_t ver) {
  // Each call appends, so two WithVersion options, say 3 then 4, send both values as
  // version=3&version=4, in the order given.
  return [ver](RequestOpts& o) { o.query["version"].push_back(std::to_string(ver)); };
}

RequestOption WithTxn(std::string id) {
  return [id = std::move(id)](RequestOpts& o) { o.query["transaction_id"].push_back(id); };
}

lb::Result<int64_t> Client::ConfigurationVersion(const lb::Context& ctx) {
  int64_t version = 0;
  auto ok = getJSON(ctx, kVersionPath, {}, [&](std::string_view body) { return decodeVersion(body, version); });
  if (!ok) return lb::fail(ok.error());
  return version;
}

lb::Result<Transaction> Client::BeginTxn(const lb::Context& ctx, const std::vector<RequestOption>& opts) {
  const RequestOpts o = newRequestOpts(opts);
  Transaction t;
  auto ok = postJSON(ctx, kTransactionsPath, o.query, emptyObject,
                     [&](std::string_view body) { return decodeTransaction(body, t); });
  if (!ok) return lb::fail(ok.error());
  return t;
}

lb::Result<Transaction> Client::CommitTxn(const lb::Context& ctx, std::string_view txid,
                                          const std::vector<RequestOption>& opts) {
  const RequestOpts o = newRequestOpts(opts);
  // The txid goes through nameSegment before it enters the path; if that fails, no request is sent
  // and its error is returned.
  auto segment = nameSegment("CommitTxn", "txid", txid);
  if (!segment) return lb::fail(segment.error());
  Transaction t;
  auto ok = putJSON(ctx, lb::pathJoin({kTransactionsPath, *segment}), o.query, emptyObject,
                    [&](std::string_view body) { return decodeTransaction(body, t); });
  if (!ok) return lb::fail(ok.error());
  return t;
}

lb::Result<void> Client::AbortTxn(const lb::Context& ctx, std::string_view txid,
                                  const std::vector<RequestOption>& opts) {
  const RequestOpts o = newRequestOpts(opts);
  auto segment = nameSegment("AbortTxn", "txid", txid);
  if (!segment) return lb::fail(segment.error());
  return deleteJSON(ctx, lb::pathJoin({kTransactionsPath, *segment}), o.query);
}

}  // namespace dataplane
