// The configuration resources: what each operation sends, how answers are
// decoded, and which names are refused.

#include <gmock/gmock.h>

#include "dataplane/client.hpp"
#include "dataplane/fixture.hpp"

namespace {

using dataplane::Client;
using dataplane::Server;
using dataplane::Transaction;
using dataplane::WithTxn;
using dataplane::WithVersion;
using dptest::kBackend;
using ::testing::StartsWith;

// The servers path of kBackend as the emulator logs it; requests append "/" or "/<name>", while
// error texts name it bare.
const std::string kServers = "/v3/services/haproxy/configuration/backends/grp--app--8080/servers";
const std::string kTransactions = "/v3/services/haproxy/transactions";

class Resources : public dptest::EmulatorTest {
 protected:
  // The client is built from a fixed URL so the member has a value; SetUp replaces it with a
  // client of the emulator.
  Client c = dataplane::NewClient("http://127.0.0.1:1").value();

  void SetUp() override {
    EmulatorTest::SetUp();
    c = newClient();
  }

  // Begins at the emulator's current version; on failure it records a non-fatal failure and
  // returns an empty Transaction, so the test goes on with an empty id.
  Transaction begin() {
    auto t = c.BeginTxn(ctx, {WithVersion(emu.version())});
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or(Transaction{});
  }

  void expectRequest(const std::string& method, const std::string& target, const std::string& body) {
    dpemu::Request r = last();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.body, body) << method << " " << target;
  }
};

TEST_F(Resources, EachOperationSendsItsRequest) {
  auto version = c.ConfigurationVersion(ctx);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 42);
  expectRequest("GET", "/v3/services/haproxy/configuration/version/", "");

  auto txn = c.BeginTxn(ctx, {WithVersion(42)});
  ASSERT_TRUE(txn) << txn.error().text();
  EXPECT_EQ(txn->version, 42);
  EXPECT_EQ(txn->status, "in_progress");
  expectRequest("POST", kTransactions + "/?version=42", "{}");

  auto listed = c.Servers(ctx, kBackend);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<Server>{{.address = "10.0.0.9", .name = "s0", .port = 8080}}));
  expectRequest("GET", kServers + "/", "");

  // Operations given WithTxn add the transaction id to the query.
  const std::string inTxn = "/?transaction_id=" + txn->id;
  ASSERT_TRUE(c.AddServer(ctx, kBackend, {.address = "10.0.0.1", .name = "s1", .port = 8080}, {WithTxn(txn->id)}));
  expectRequest("POST", kServers + inTxn, R"({"address":"10.0.0.1","name":"s1","port":8080})");

  // Designated initializers follow declaration order, and the expected JSON lists the keys in that
  // same order; fields left unset are absent from it.
  const Server backup{.backup = "enabled",
                      .check = "enabled",
                      .fall = 3,
                      .inter = 2000,
                      .rise = 2,
                      .address = "10.0.0.1",
                      .name = "s0",
                      .port = 8080};
  ASSERT_TRUE(c.ReplaceServer(ctx, kBackend, backup, {WithTxn(txn->id)}));
  expectRequest(
      "PUT", kServers + "/s0" + inTxn,
      R"({"backup":"enabled","check":"enabled","fall":3,"inter":2000,"rise":2,"address":"10.0.0.1","name":"s0","port":8080})");

  ASSERT_TRUE(c.DeleteServer(ctx, kBackend, "s1", {WithTxn(txn->id)}));
  expectRequest("DELETE", kServers + "/s1" + inTxn, "");

  auto done = c.CommitTxn(ctx, txn->id);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, (Transaction{.version = 42, .id = txn->id, .status = "success"}));
  expectRequest("PUT", kTransactions + "/" + txn->id + "/", "{}");

  // After commit the emulator holds only s0, replaced with backup and inter 2000, because s1 was
  // added and deleted within the same transaction.
  auto committed = emu.servers(kBackend);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_TRUE(committed[0].backup);
  EXPECT_EQ(committed[0].inter, 2000);

  // Zero open transactions after this abort also shows the committed one was closed.
  Transaction dropped = begin();
  ASSERT_TRUE(c.AbortTxn(ctx, dropped.id));
  expectRequest("DELETE", kTransactions + "/" + dropped.id + "/", "");
  EXPECT_EQ(emu.openTransactions(), 0u);
}

TEST_F(Resources, ServerBodies) {
  struct Case {
    Server s;
    std::string want;
  };
  const Case cases[] = {
      {{.address = "10.0.0.2", .name = "s2"}, R"({"address":"10.0.0.2","name":"s2"})"},
      {{}, R"({"address":"","name":""})"},
      {{.sendProxy = "enabled",
        .address = "a",
        .id = 7,
        .metadata = {{"k", R"({"x":[1,2]})"}, {"a", R"("b")"}},
        .name = "n"},
       R"({"send-proxy":"enabled","address":"a","id":7,"metadata":{"a":"b","k":{"x":[1,2]}},"name":"n"})"},
      {{.address = "::1", .name = "q\"\\\n\t\x01\xc3\xa9\xff"}, R"({"address":"::1","name":"q\"\\\n\t\u0001é\ufffd"})"},
      {{.fall = 0, .inter = -1, .name = "z", .port = 0}, R"({"fall":0,"inter":-1,"address":"","name":"z","port":0})"},
  };
  // One transaction serves every case; the call's result is not checked, only the body it sent.
  const Transaction txn = begin();
  for (const Case& tc : cases) {
    (void)c.AddServer(ctx, kBackend, tc.s, {WithTxn(txn.id)});
    EXPECT_EQ(last().body, tc.want);
  }
}

// Metadata whose value "{" is not JSON fails to marshal, so no request reaches the emulator.
TEST_F(Resources, ServerWithoutJSONFormIsNotSent) {
  emu.clearRequests();
  auto r = c.AddServer(ctx, kBackend, {.metadata = {{"k", "{"}}, .name = "n"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith(R"(postJSON(")" + kServers + R"("): marshal: metadata k: )"));
  EXPECT_TRUE(emu.requests().empty());
}

// "", "." and ".." are refused for every name placed in a path, before any request is sent; the
// error names the operation and which argument failed.
TEST_F(Resources, NamesThatCannotBePathSegmentsAreRefused) {
  struct Case {
    std::function<lb::Result<void>()> call;
    std::string want;
  };
  // Turns any Result into a Result<void> that keeps its error, so list and commit calls share the
  // table's type.
  auto discard = [](auto r) { return r ? lb::Result<void>() : lb::fail(r.error()); };
  const Case cases[] = {
      {[&] { return discard(c.Servers(ctx, "")); }, R"(Servers: parent "" cannot stand as one path segment)"},
      {[&] { return c.AddServer(ctx, ".", {.name = "s"}); },
       R"(AddServer: parent "." cannot stand as one path segment)"},
      {[&] { return c.ReplaceServer(ctx, kBackend, {.name = ".."}); },
       R"(ReplaceServer: name ".." cannot stand as one path segment)"},
      {[&] { return c.ReplaceServer(ctx, kBackend, {}); },
       R"(ReplaceServer: name "" cannot stand as one path segment)"},
      {[&] { return c.ReplaceServer(ctx, "..", {.name = "s"}); },
       R"(ReplaceServer: parent ".." cannot stand as one path segment)"},
      {[&] { return c.DeleteServer(ctx, kBackend, "."); },
       R"(DeleteServer: server "." cannot stand as one path segment)"},
      {[&] { return discard(c.CommitTxn(ctx, "")); }, R"(CommitTxn: txid "" cannot stand as one path segment)"},
      {[&] { return c.AbortTxn(ctx, ".."); }, R"(AbortTxn: txid ".." cannot stand as one path segment)"},
  };
  emu.clearRequests();
  for (const Case& tc : cases) {
    auto r = tc.call();
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().text(), tc.want);
  }
  EXPECT_TRUE(emu.requests().empty());
}

// A name holding "/", a non-ASCII letter, a literal "%2F", ";" and "?" must go out as a single
// segment and come back unchanged from the list.
TEST_F(Resources, NamesTravelAsOneEscapedSegment) {
  // No white space: the API refuses it in a name.
  const std::string name = "a/b\u00e9c%2F;?";
  Transaction txn = begin();
  ASSERT_TRUE(c.AddServer(ctx, kBackend, {.address = "10.0.0.1", .name = name, .port = 1}, {WithTxn(txn.id)}));
  ASSERT_TRUE(c.ReplaceServer(ctx, kBackend, {.address = "10.0.0.1", .name = name, .port = 2}, {WithTxn(txn.id)}));
  // Each reserved byte is escaped, the UTF-8 bytes of é become %C3%A9, and the "%" of the literal
  // becomes %25 so "%2F" is not read as a slash; path excludes the transaction query.
  EXPECT_EQ(last().path, kServers + "/a%2Fb%C3%A9c%252F%3B%3F/");
  ASSERT_TRUE(c.CommitTxn(ctx, txn.id));
  auto listed = c.Servers(ctx, kBackend);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, name);
  EXPECT_EQ((*listed)[1].port, 2);

  txn = begin();
  ASSERT_TRUE(c.DeleteServer(ctx, kBackend, name, {WithTxn(txn.id)}));
  ASSERT_TRUE(c.CommitTxn(ctx, txn.id));
  EXPECT_EQ(emu.servers(kBackend).size(), 1u);
}

// Injected list answers are fed to Servers, and each case checks either the decoded list or the
// unmarshal error.
TEST_F(Resources, DecodingServerLists) {
  struct Case {
    std::string body;
    std::vector<Server> want;
    std::string error;  // the expected error after "unmarshal: ", when not empty
  };
  // Member names match case-insensitively ("Address", "NAME", and a key with U+017F for its "s"
  // fills sendProxy), unknown members are skipped however deep, the last duplicate wins (port 81),
  // nulls leave defaults and metadata comes back as compact JSON text. A lone surrogate or invalid
  // byte decodes to U+FFFD; an oversized or fractional number fails only where an integer member
  // receives it, 9223372036854775808 being one past INT64_MAX. In the last case x sits at offset
  // 14, counting the opening bracket as 0.
  const Case cases[] = {
      {"null", {}, ""},
      {" [ ] ", {}, ""},
      {R"([null,{"name":"a","Address":"x","unknown":{"deep":[1]},"port":80,"port":81,"metadata":{"k":[1, 2]}}])",
       {Server{}, Server{.address = "x", .metadata = {{"k", "[1,2]"}}, .name = "a", .port = 81}},
       ""},
      {R"([{"name":"a","port":null,"backup":null,"metadata":null}])", {{.name = "a"}}, ""},
      {R"([{"name":"a","port":"80"}])", {}, R"(cannot unmarshal string into member "port" of type integer)"},
      {R"([{"name":"a","port":80.5}])", {}, R"(cannot unmarshal number into member "port" of type integer)"},
      {R"([{"id":9223372036854775808}])", {}, R"(cannot unmarshal number into member "id" of type integer)"},
      {R"([{"name":7}])", {}, R"(cannot unmarshal number into member "name" of type string)"},
      {R"([{"metadata":[]}])", {}, R"(cannot unmarshal array into member "metadata" of type object)"},
      {R"({"name":"a"})", {}, "cannot unmarshal object into a value of type array of server objects"},
      {"[1]", {}, "cannot unmarshal number into a value of type server object"},
      // Valid JSON that simdjson refuses: read as the platform's reader reads it.
      {R"([{"name":"a\ud800","x":1e400,"y":123456789012345678901234567890,"z":"\udc00"}])", {{.name = "a\uFFFD"}}, ""},
      {R"([{"name":"a","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}]", {{.name = "a"}}, ""},
      {"[{\"NAME\":\"a\xff\",\"\u017Fend-proxy\":\"enabled\"}]", {{.sendProxy = "enabled", .name = "a\uFFFD"}}, ""},
      {R"([{"port":1e400}])", {}, R"(cannot unmarshal number into member "port" of type integer)"},
      {R"([{"name":"a"} x])", {}, "invalid character 'x' after array element at offset 14"},
  };
  for (const Case& tc : cases) {
    emu.clearFaults();
    inject({.method = "GET", .pathRegex = ".*/servers/?", .status = 200, .body = tc.body});
    auto listed = c.Servers(ctx, kBackend);
    if (tc.error.empty()) {
      ASSERT_TRUE(listed) << tc.body << ": " << listed.error().text();
      EXPECT_EQ(*listed, tc.want) << tc.body;
    } else {
      ASSERT_FALSE(listed) << tc.body;
      EXPECT_EQ(listed.error().text(), "getJSON(\"" + kServers + "\"): unmarshal: " + tc.error);
    }
  }
}

// A version must be a single JSON integer, with null giving 0 and INT64_MAX fitting; a string,
// "7.0", two values or an object fail. A transaction reads its version from "_version", matches
// keys case-insensitively, ignores extra members and takes null as empty, but a mistyped member or
// an array fails.
TEST_F(Resources, DecodingVersionsAndTransactions) {
  struct VersionCase {
    std::string body;
    std::optional<int64_t> want;  // nullopt: an unmarshal error
  };
  const VersionCase versions[] = {
      {"null", 0},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"\"7\"", std::nullopt},
      {"7.0", std::nullopt},
      {"7 8", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const VersionCase& tc : versions) {
    emu.clearFaults();
    inject({.method = "GET", .pathRegex = ".*/version/?", .status = 200, .body = tc.body});
    auto v = c.ConfigurationVersion(ctx);
    if (tc.want) {
      ASSERT_TRUE(v) << tc.body << ": " << v.error().text();
      EXPECT_EQ(*v, *tc.want);
    } else {
      ASSERT_FALSE(v) << tc.body;
      EXPECT_THAT(v.error().text(),
                  StartsWith(R"(getJSON("/v3/services/haproxy/configuration/version"): unmarshal: )"));
    }
  }

  struct TxnCase {
    std::string body;
    std::optional<Transaction> want;
  };
  const TxnCase txns[] = {
      {R"({"id":"t1","_version":3})", Transaction{.version = 3, .id = "t1"}},
      {R"({"ID":"t2","Status":"in_progress","extra":true})", Transaction{.id = "t2", .status = "in_progress"}},
      {"null", Transaction{}},
      {R"({"id":5})", std::nullopt},
      {R"({"_version":"3"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const TxnCase& tc : txns) {
    emu.clearFaults();
    inject({.method = "POST", .pathRegex = ".*/transactions/?", .status = 201, .body = tc.body});
    auto t = c.BeginTxn(ctx, {WithVersion(42)});
    if (tc.want) {
      ASSERT_TRUE(t) << tc.body << ": " << t.error().text();
      EXPECT_EQ(*t, *tc.want);
    } else {
      ASSERT_FALSE(t) << tc.body;
      EXPECT_THAT(t.error().text(), StartsWith(R"(postJSON("/v3/services/haproxy/transactions"): unmarshal: )"));
    }
  }
}

// The answer to AddServer, which names another server, does not fail the call, while ReplaceServer
// decodes its answer, so a 202 with no body fails with unexpected end of JSON input.
TEST_F(Resources, ServerAnswers) {
  const Transaction txn = begin();
  inject({.method = "POST", .pathRegex = ".*/servers/?", .status = 201, .body = R"({"name":"other","port":1})"});
  EXPECT_TRUE(c.AddServer(ctx, kBackend, {.name = "s9"}, {WithTxn(txn.id)}));
  inject({.method = "PUT", .pathRegex = ".*/servers/.*", .status = 202});
  auto r = c.ReplaceServer(ctx, kBackend, {.name = "s0"}, {WithTxn(txn.id)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(putJSON(")" + kServers + R"(/s0"): unmarshal: unexpected end of JSON input)");
}

// Refusals keep the HTTP status and the emulator's JSON body after the verb and path: a begin at
// version 7 against 42 gets 409, and a delete in an unknown transaction gets 400.
TEST_F(Resources, RefusalsOfTheAPICarryTheTransportChain) {
  auto stale = c.BeginTxn(ctx, {WithVersion(7)});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            R"(postJSON("/v3/services/haproxy/transactions"): status: 409 Conflict: )"
            R"({"code":409,"message":"version mismatch: version in configuration file is 42, given version is 7"})");

  auto unknown = c.DeleteServer(ctx, kBackend, "nope", {WithTxn("no-such-txn")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), R"(deleteJSON(")" + kServers +
                                        R"(/nope"): status: 400 Bad Request: )"
                                        R"({"code":400,"message":"transaction no-such-txn does not exist"})");
}

}  // namespace
