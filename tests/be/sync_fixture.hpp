#pragma once
// Backend synchronisation against a real etcd and the Data Plane API
// emulator: the spec watcher runs its own loop on a thread of the test.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "be/watcher.hpp"
#include "dataplane-emulator/emulator.hpp"
#include "dataplane/client.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/log_capture.hpp"
#include "support/observed_kv.hpp"

namespace betest {

using testsupport::ObservedKV;

class SyncTest : public ::testing::Test {
 protected:
  static constexpr const char* kPrefix = "/x/config";

  void SetUp() override;
  void TearDown() override;

  // The backends the emulator starts with.
  virtual dpemu::Backends seed() const;

  void startWatcher(std::string prefix = kPrefix);
  // Ends the watch stream; the watcher then logs its fatal record.
  void stopWatcher();

  int64_t put(const std::string& key, const std::string& value);
  void del(const std::string& key);
  std::optional<std::string> value(const std::string& key);
  // Puts a spec and waits until its outcome is on record.
  int64_t putSpecAndWait(const std::string& key, const std::string& value);

  // Requests as "METHOD path?query body", without the transaction id.
  std::vector<std::string> requests() const;
  std::string txid() const;

  std::unique_ptr<testsupport::EtcdServer> etcdServer_;
  std::unique_ptr<testsupport::EtcdClient> client_;
  std::unique_ptr<ObservedKV> kv_;
  std::unique_ptr<dpemu::Emulator> emu_;
  std::optional<dataplane::Client> dp_;
  testsupport::LogCapture capture_;
  std::unique_ptr<be::backendWatcher> watcher_;
  std::thread thread_;
  lb::Context ctx_;
};

dpemu::Server server(const std::string& json);

}  // namespace betest
