#include <gmock/gmock.h>

#include <regex>

#include "be/sync_fixture.hpp"

namespace betest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testsupport::stable;

constexpr const char* kSpecKey = "/x/config/web/a1/spec";
constexpr const char* kStatusKey = "/x/config/web/a1/status";
constexpr const char* kVersionPath = "/v3/services/haproxy/configuration/version/";
constexpr const char* kTxPath = "/v3/services/haproxy/transactions/";
constexpr const char* kServers80 = "/v3/services/haproxy/configuration/backends/web--a1--80/servers/";

// The JSON text of an ASCII string without control characters.
std::string jsonText(const std::string& s) { return std::regex_replace(s, std::regex(R"(["\\])"), "\\$&"); }

std::vector<std::string> names(const std::vector<dpemu::Server>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

TEST_F(SyncTest, SpecPutIsAppliedInOneTransactionAndRecorded) {
  const int64_t rev = putSpecAndWait(kSpecKey, R"({"80":{"endpoints":{"s1":{"address":"10.0.0.1","port":8080}}}})");

  EXPECT_THAT(
      requests(),
      ElementsAre(
          std::string("GET ") + kVersionPath, std::string("POST ") + kTxPath + "?version=1 {}",
          std::string("GET ") + kServers80,
          std::string("POST ") + kServers80 + R"(?transaction_id=TX {"address":"10.0.0.1","name":"s1","port":8080})",
          std::string("DELETE ") + kServers80 + "old/?transaction_id=TX", std::string("PUT ") + kTxPath + "TX/ {}"));
  EXPECT_EQ(value(kStatusKey), R"({"specVersion":1,"active":1,"failure":0,"addresses":null})");
  EXPECT_THAT(names(emu_->servers("web--a1--80")), ElementsAre("s1"));

  const std::string ev = R"("w_pfx":"/x/config","w_rev":)" + std::to_string(rev) +
                         R"(,"w_evtype":"PUT","w_kv_key":"/x/config/web/a1/spec","w_kv_crev":)" + std::to_string(rev) +
                         R"(,"w_kv_mrev":)" + std::to_string(rev) + R"(,"w_kv_ver":1)";
  const std::string tx = R"("lb_group":"web","lb_name":"a1","configuration_version":1,"txid":")" + txid() + "\"";
  // The write-back comes back through the watch after the status is written.
  ASSERT_TRUE(capture_.waitForCount("watch returned", 2));
  const std::vector<std::string> lines = capture_.lines();
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(stable(l));
  ASSERT_GE(got.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(got.begin(), got.begin() + 8),
      ElementsAre(
          R"({"level":"info","msg":"watch returned","w_pfx":"/x/config","w_rev":)" + std::to_string(rev) +
              R"(,"w_nevents":1})",
          R"({"level":"info","msg":"processing event",)" + ev + "}", R"({"level":"info","msg":"begin txn",)" + tx + "}",
          R"({"level":"info","msg":"applying spec",)" + tx + R"(,"be_name":"web--a1--80","spec_server_names":["s1"]})",
          R"({"level":"info","msg":"computed change set",)" + tx +
              R"(,"be_name":"web--a1--80","nadd":1,"nupdate":0,"ndelete":1})",
          R"({"level":"info","msg":"applied spec",)" + tx + R"(,"tx_status":"success"})",
          R"({"level":"info","msg":"status writeback ok",)" + ev + "}",
          // The write-back comes back through the watch and is skipped.
          R"({"level":"info","msg":"watch returned","w_pfx":"/x/config","w_rev":)" + std::to_string(rev + 1) +
              R"(,"w_nevents":1})"));
}

TEST_F(SyncTest, ReconcilesEveryPortAndReplacesOnReapply) {
  const std::string spec = R"({
    "80": {"mode": "http", "port": 1, "endpoints": {
      "old": {"address": "10.0.0.10", "port": 81, "backupEndpoint": true},
      "new": {"address": "2001:DB8::1", "port": 82, "sendProxyHeader": true,
              "healthChecks": {"type": {"type": "tcp"}, "intervalMilliseconds": 2000, "rise": 2, "fall": 0}}}},
    "0443": {"endpoints": {"a": {"address": "10.0.0.20", "port": 443}}}
  })";
  putSpecAndWait(kSpecKey, spec);

  const auto s80 = emu_->servers("web--a1--80");
  ASSERT_THAT(names(s80), UnorderedElementsAre("old", "new"));
  for (const auto& s : s80) {
    if (s.name == "old") {
      EXPECT_EQ(s.json, R"({"backup":"enabled","address":"10.0.0.10","name":"old","port":81})");
    }
    if (s.name == "new") {
      EXPECT_EQ(
          s.json,
          R"({"check":"enabled","inter":2000,"rise":2,"send-proxy":"enabled","address":"2001:db8::1","name":"new","port":82})");
    }
  }
  EXPECT_THAT(names(emu_->servers("web--a1--443")), ElementsAre("a"));
  EXPECT_EQ(capture_.count("applying spec"), 2u);

  // The same document again replaces every server and adds or deletes nothing.
  emu_->clearRequests();
  putSpecAndWait(kSpecKey, spec);
  std::vector<std::string> methods;
  for (const auto& r : emu_->requests()) methods.push_back(r.method);
  EXPECT_THAT(methods, UnorderedElementsAre("GET", "POST", "GET", "GET", "PUT", "PUT", "PUT", "PUT"));
  EXPECT_EQ(value(kStatusKey), R"({"specVersion":2,"active":1,"failure":0,"addresses":null})");
}

TEST_F(SyncTest, EmptySpecCommitsWithoutServerRequests) {
  putSpecAndWait(kSpecKey, "null");
  EXPECT_THAT(requests(),
              ElementsAre(std::string("GET ") + kVersionPath, std::string("POST ") + kTxPath + "?version=1 {}",
                          std::string("PUT ") + kTxPath + "TX/ {}"));
  EXPECT_THAT(names(emu_->servers("web--a1--80")), ElementsAre("old"));
}

TEST_F(SyncTest, PortKeysAreReadAsNumbers) {
  // 080 and +80 both name the backend of port 80: it is reconciled twice.
  putSpecAndWait("/x/config/web/b1/spec", R"({"080":{},"+80":{}})");
  const std::string list = "GET /v3/services/haproxy/configuration/backends/web--b1--80/servers/";
  const std::vector<std::string> sent = requests();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), list), 2);
  EXPECT_EQ(value("/x/config/web/b1/status"), R"({"specVersion":1,"active":1,"failure":0,"addresses":null})");
}

struct FailureCase {
  std::string name;
  std::vector<dpemu::Fault> faults;
  std::string spec;
  std::vector<std::string> requests;
  std::string error;
  bool abortFails = false;
};

TEST_F(SyncTest, FailureAtEachStepAbortsAndRecordsFailure) {
  const std::string oneServer = R"({"80":{"endpoints":{"s1":{"address":"10.0.0.1","port":8080}}}})";
  const std::string get = std::string("GET ") + kVersionPath;
  const std::string begin = std::string("POST ") + kTxPath + "?version=1 {}";
  const std::string list = std::string("GET ") + kServers80;
  const std::string add =
      std::string("POST ") + kServers80 + R"(?transaction_id=TX {"address":"10.0.0.1","name":"s1","port":8080})";
  const std::string remove = std::string("DELETE ") + kServers80 + "old/?transaction_id=TX";
  const std::string commit = std::string("PUT ") + kTxPath + "TX/ {}";
  const std::string abort = std::string("DELETE ") + kTxPath + "TX/";
  const auto fault = [](std::string method, std::string path) {
    return dpemu::Fault{.method = std::move(method), .pathRegex = std::move(path), .status = 500, .body = "boom\n"};
  };

  const FailureCase cases[] = {
      {"version read",
       {fault("GET", ".*/configuration/version/?")},
       oneServer,
       {get},
       R"(getJSON("/v3/services/haproxy/configuration/version"): status: 500 Internal Server Error: boom)"},
      {"begin",
       {fault("POST", ".*/transactions/?")},
       oneServer,
       {get, begin},
       R"(begin txn failed: postJSON("/v3/services/haproxy/transactions"): status: 500 Internal Server Error: boom)"},
      {"port key",
       {},
       R"({"8o":{}})",
       {get, begin, abort},
       R"(spec key "8o" not a port: parsing "8o": invalid syntax)"},
      {"port out of range",
       {},
       R"({"9223372036854775808":{}})",
       {get, begin, abort},
       R"(spec key "9223372036854775808" not a port: parsing "9223372036854775808": value out of range)"},
      {"null port record", {}, R"({"80":null})", {get, begin, abort}, R"(spec key "80" has no port record (null))"},
      {"null endpoint record",
       {},
       R"({"80":{"endpoints":{"s1":null}}})",
       {get, begin, list, abort},
       R"(update web--a1--80: endpoint "s1" has no server record (null))"},
      {"server request",
       {fault("POST", ".*/servers/?")},
       oneServer,
       {get, begin, list, add, abort},
       R"(update web--a1--80: postJSON("/v3/services/haproxy/configuration/backends/web--a1--80/servers"): status: 500 Internal Server Error: boom)"},
      {"commit",
       {fault("PUT", ".*/transactions/[^/]+/?")},
       oneServer,
       {get, begin, list, add, remove, commit, abort},
       R"(commit txn failed: putJSON("/v3/services/haproxy/transactions/TX"): status: 500 Internal Server Error: boom)"},
      {"commit and abort",
       {fault("PUT", ".*/transactions/[^/]+/?"), fault("DELETE", ".*/transactions/[^/]+/?")},
       oneServer,
       {get, begin, list, add, remove, commit, abort},
       R"(commit txn failed: putJSON("/v3/services/haproxy/transactions/TX"): status: 500 Internal Server Error: boom)",
       true},
  };
  int64_t version = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->clearRequests();
    emu_->clearFaults();
    capture_.clear();
    for (const auto& f : c.faults) ASSERT_TRUE(emu_->inject(f));
    putSpecAndWait(kSpecKey, c.spec);
    ++version;

    EXPECT_THAT(requests(), ::testing::ElementsAreArray(c.requests));
    const auto failed = capture_.withMessage("applySpec failed");
    ASSERT_EQ(failed.size(), 1u);
    std::string error = c.error;
    error = std::regex_replace(error, std::regex("TX"), txid());
    EXPECT_THAT(failed[0], HasSubstr(R"("error":")" + jsonText(error) + "\""));
    EXPECT_EQ(capture_.count("abort txn failed"), c.abortFails ? 1u : 0u);
    EXPECT_EQ(value(kStatusKey),
              R"({"specVersion":)" + std::to_string(version) + R"(,"active":0,"failure":1,"addresses":null})");
    EXPECT_THAT(names(emu_->servers("web--a1--80")), ElementsAre("old")) << "a failed document changed HAProxy";
    if (c.abortFails) {
      // The emulator, like the real API, keeps the transaction; end it here.
      emu_->clearFaults();
      ASSERT_TRUE(dp_->AbortTxn(ctx_, txid()));
    }
  }
}

TEST_F(SyncTest, WriteBackKeepsAddressesOfThePreviousRecord) {
  put(kStatusKey,
      R"({"specVersion":9,"active":0,"failure":1,"addresses":["2001:DB8:0:0:0:0:0:1","10.0.0.1",null],"note":"x"})");
  putSpecAndWait(kSpecKey, R"({"80":{"endpoints":{}}})");
  EXPECT_EQ(value(kStatusKey), R"({"specVersion":1,"active":1,"failure":0,"addresses":["2001:db8::1","10.0.0.1",""]})");

  put(kStatusKey, R"({"addresses":[]})");
  putSpecAndWait(kSpecKey, R"({})");
  EXPECT_EQ(value(kStatusKey), R"({"specVersion":2,"active":1,"failure":0,"addresses":[]})");
}

TEST_F(SyncTest, UndecodableStatusHoldsLaterEventsUntilRepaired) {
  put(kStatusKey, "not json");
  put(kSpecKey, R"({})");
  ASSERT_TRUE(capture_.waitForCount("status writeback failed", 2));
  EXPECT_THAT(capture_.withMessage("status writeback failed")[0], HasSubstr(R"("error":"unmarshal: )"));

  // A later event waits behind the failing write-back: two more attempts
  // after it was written, and it is still not processed.
  const size_t failures = capture_.count("status writeback failed");
  put("/x/config/web/b1/spec", R"({})");
  ASSERT_TRUE(capture_.waitForCount("status writeback failed", failures + 2));
  for (const auto& line : capture_.withMessage("processing event")) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("web/b1/spec")));
  }

  put(kStatusKey, "null");
  ASSERT_TRUE(capture_.waitForCount("status writeback ok", 2));
  EXPECT_EQ(value(kStatusKey), R"({"specVersion":1,"active":1,"failure":0,"addresses":null})");
  EXPECT_EQ(value("/x/config/web/b1/status"), R"({"specVersion":1,"active":1,"failure":0,"addresses":null})");
}

TEST_F(SyncTest, LostRaceIsRetriedOnTopOfTheOtherWriter) {
  kv_->beforeNextPut([this] { put(kStatusKey, R"({"addresses":["10.9.9.9"]})"); });
  putSpecAndWait(kSpecKey, R"({})");
  const auto failed = capture_.withMessage("status writeback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr(R"("error":"txn failed: value modified since read")"));
  EXPECT_EQ(value(kStatusKey), R"({"specVersion":1,"active":1,"failure":0,"addresses":["10.9.9.9"]})");
}

TEST_F(SyncTest, LostRaceIsRecognisedByIdentity) {
  stopWatcher();
  const be::statusMutator ok = [](be::lbStatus& s) { s.Active = 1; };
  kv_->beforeNextPut([this] {
    del(kStatusKey);
    put(kStatusKey, "{}");
    del(kStatusKey);
  });
  ASSERT_TRUE(watcher_->rmwStatus(ctx_, "web", "a1", ok));  // created: absent before and after the other writer
  kv_->beforeNextPut([this] { del(kStatusKey); });
  const lb::Result<> lost = watcher_->rmwStatus(ctx_, "web", "a1", ok);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(be::errLostRace));
  EXPECT_EQ(lost.error().kind(), lb::ErrorKind::LostRace);
  EXPECT_EQ(value(kStatusKey), std::nullopt);
}

TEST_F(SyncTest, EventsThatWriteNoStatus) {
  struct Case {
    std::string key;
    std::string value;  // empty with del: a DELETE
    bool del;
    std::string want;  // the record after "processing event", or "skipping event"
  };
  put(kSpecKey, "{}");  // so that the DELETE below finds a key
  ASSERT_TRUE(capture_.waitForCount("status writeback ok", 1));
  const std::string before = *value(kStatusKey);
  const Case cases[] = {
      {"/x/config/web/a1/status", before, false, "skipping event"},
      {"/x/config/web/spec", "{}", false, "skipping event"},
      {"/x/config/web/a1/b/spec", "{}", false, "skipping event"},
      {"/x/configuration/web/a1/spec", "{}", false, "skipping event"},
      {"/x/config/web/a1/Spec", "{}", false, "skipping event"},
      {"/x/config/other/a1/spec", "{}", false, R"("msg":"skipping group: not in allowlist")"},
      {"/x/config/Web/a1/spec", "{}", false, R"("group":"Web")"},
      {"/x/config//a1/spec", "{}", false, R"("msg":"skipping group: not in allowlist")"},
      // The status of these would land on /x/config/status or /x/config/web/status.
      {"/x/config/web/../spec", "{}", false, "skipping event"},
      {"/x/config/web/./spec", "{}", false, "skipping event"},
      {"/x/config/../a1/spec", "{}", false, "skipping event"},
      {kSpecKey, "", true, R"({"level":"warn","msg":"spec deleted")"},
      {kSpecKey, "{\"80\":", false, R"("w_kv_val":"{\"80\":")"},
      {kSpecKey, "[]", false, R"({"level":"error","msg":"invalid spec")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    capture_.clear();
    if (c.del) {
      del(c.key);
    } else {
      put(c.key, c.value);
    }
    // A key the watcher skips, written after the case: its record is the
    // last, so every record of the case is in when it appears.
    put("/x/config/end", "");
    ASSERT_TRUE(capture_.waitUntil([](const auto& lines) {
      return !lines.empty() && lines.back().find(R"("w_kv_key":"/x/config/end")") != std::string::npos;
    }));
    auto lines = capture_.lines();
    lines.pop_back();
    std::erase_if(lines, [](const std::string& l) { return l.find(R"("msg":"watch returned")") != std::string::npos; });
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(stable(lines.back()), HasSubstr(c.want));
    EXPECT_EQ(capture_.count("status writeback ok"), 0u);
  }
  EXPECT_EQ(value(kStatusKey), before);
  EXPECT_EQ(value("/x/config/status"), std::nullopt);
  EXPECT_EQ(value("/x/config/web/status"), std::nullopt);
  EXPECT_THAT(stable(capture_.withMessage("invalid spec").front()),
              ::testing::StartsWith(R"({"level":"error","msg":"invalid spec","w_pfx":"/x/config")"));
}

TEST_F(SyncTest, KeyFilter) {
  const std::pair<std::string, bool> cases[] = {
      {"/x/config/web/a1/spec", true},
      {"/x/config//a1/spec", true},
      {"/x/config/web//spec", true},
      {"/x/config///spec", true},
      {"/x/config/.web/a1./spec", true},
      {"/x/config/.../...a/spec", true},
      {"/x/config/web/a1/status", false},
      {"/x/config/web/spec", false},
      {"/x/config/web/a1/b/spec", false},
      {"/x/config/web/a1/spec/", false},
      {"x/config/web/a1/spec", false},
      {"/x/configuration/web/a1/spec", false},
      // "." and ".." would be cleaned out of the status key, moving it elsewhere.
      {"/x/config/web/../spec", false},
      {"/x/config/web/./spec", false},
      {"/x/config/../a1/spec", false},
      {"/x/config/./a1/spec", false},
      {"/x/config/../../spec", false},
      {"/x/config/./../spec", false},
  };
  for (const auto& [key, want] : cases) {
    const lb::Result<bool> got = watcher_->acceptKey(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, want) << key;
  }
}

TEST_F(SyncTest, EmptyNameIsAppliedUnderAnAllowedGroup) {
  putSpecAndWait("/x/config/web//spec", "{}");
  EXPECT_EQ(value("/x/config/web/status"), R"({"specVersion":1,"active":1,"failure":0,"addresses":null})");
}

TEST_F(SyncTest, EndOfTheWatchStreamIsFatal) {
  stopWatcher();
  const auto fatal = capture_.withMessage("unreachable");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], ::testing::StartsWith(R"({"level":"fatal")"));
  EXPECT_THAT(fatal[0], HasSubstr(R"("stacktrace":)"));
}

TEST_F(SyncTest, MalformedPatternIsFatalAtTheFirstEvent) {
  stopWatcher();
  capture_.clear();
  startWatcher("/x[/config");
  bool fatal = false;
  for (int i = 0; i < 100 && !fatal; ++i) {
    put("/x[/config/web/a1/spec", "{}");
    fatal = capture_.waitForCount("syntax error in pattern", 1, 100ms);
  }
  ASSERT_TRUE(fatal);
  thread_.join();
  EXPECT_THAT(capture_.withMessage("syntax error in pattern")[0], ::testing::StartsWith(R"({"level":"fatal")"));
}

}  // namespace
}  // namespace betest
