// store_meta_service_test.cpp: the meta service process: Setup's checks of the meta
// configuration, MainForPython's duties, and its stop on SIGINT/SIGTERM with the earlier signal
// handlers put back.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "logging.h"
#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

using qor::zvo::ZvoMetaServiceProcess;

ZvoMetaServiceProcess& Process() {
  static ZvoMetaServiceProcess process;  // zero-initialised, as the module keeps it
  return process;
}

// ---- Setup -----------------------------------------------------------------------------------

struct MetaSetupCase {
  const char* what;
  void (*edit)(zvo_meta_service_config_t&);
  int32_t expected;
};

class MetaSetup : public ::testing::TestWithParam<MetaSetupCase> {
 protected:
  void TearDown() override { qor::zvo::engine::ResetLogOutput(); }
};

TEST_P(MetaSetup, AnswersAsExpected) {
  const MetaSetupCase& c = GetParam();
  zvo_meta_service_config_t config = create_default_meta_config();
  SetText(config.meta_service_url, StoreName());
  config.log_level = ZVO_LOG_WARN;
  c.edit(config);
  EXPECT_EQ(Process().Setup(config), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetaSetup,
    ::testing::Values(
        MetaSetupCase{"the defaults", [](zvo_meta_service_config_t&) {}, ZVO_OK},
        MetaSetupCase{"low equal to high",
                      [](zvo_meta_service_config_t& c) {
                        c.evict_threshold_high = 70;
                        c.evict_threshold_low = 70;
                      },
                      ZVO_OK},
        MetaSetupCase{"both at 100",
                      [](zvo_meta_service_config_t& c) {
                        c.evict_threshold_high = 100;
                        c.evict_threshold_low = 100;
                      },
                      ZVO_OK},
        MetaSetupCase{"an empty url is the default store",
                      [](zvo_meta_service_config_t& c) { SetText(c.meta_service_url, ""); },
                      ZVO_OK},
        MetaSetupCase{"low above high",
                      [](zvo_meta_service_config_t& c) {
                        c.evict_threshold_high = 60;
                        c.evict_threshold_low = 61;
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"high over 100", [](zvo_meta_service_config_t& c) { c.evict_threshold_high = 101; },
                      ZVO_EINVAL},
        MetaSetupCase{"both over 100",
                      [](zvo_meta_service_config_t& c) {
                        c.evict_threshold_high = 65535;
                        c.evict_threshold_low = 200;
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"a default lease of 0", [](zvo_meta_service_config_t& c) { c.lease_ttl_ms = 0; },
                      ZVO_EINVAL},
        MetaSetupCase{"a reclaim period of 0",
                      [](zvo_meta_service_config_t& c) { c.alloc_reclaim_ms = 0; }, ZVO_EINVAL},
        MetaSetupCase{"wrong record magic", [](zvo_meta_service_config_t& c) { c.record_magic++; },
                      ZVO_EINVAL},
        MetaSetupCase{"wrong record size", [](zvo_meta_service_config_t& c) { c.record_size = 4; },
                      ZVO_EINVAL},
        MetaSetupCase{"a level code out of range",
                      [](zvo_meta_service_config_t& c) { c.log_level = 4; }, ZVO_EINVAL},
        MetaSetupCase{"a target code out of range",
                      [](zvo_meta_service_config_t& c) { c.log_output_target = -1; }, ZVO_EINVAL},
        MetaSetupCase{"a file target without a path",
                      [](zvo_meta_service_config_t& c) {
                        c.log_output_target = ZVO_LOG_TARGET_FILE;
                        SetText(c.log_path, "");
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"a rotation size of 0",
                      [](zvo_meta_service_config_t& c) {
                        c.log_output_target = ZVO_LOG_TARGET_BOTH;
                        SetText(c.log_path, "/tmp");
                        c.log_rotation_file_size = 0;
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"a log directory that cannot be made",
                      [](zvo_meta_service_config_t& c) {
                        c.log_output_target = ZVO_LOG_TARGET_FILE;
                        SetText(c.log_path, "/proc/no/such/dir");
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"a tcp url",
                      [](zvo_meta_service_config_t& c) {
                        SetText(c.meta_service_url, "tcp://127.0.0.1:5000");
                      },
                      ZVO_OK},
        MetaSetupCase{"a tcp url without a port",
                      [](zvo_meta_service_config_t& c) {
                        SetText(c.meta_service_url, "tcp://127.0.0.1");
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"a tcp url with port 0",
                      [](zvo_meta_service_config_t& c) {
                        SetText(c.meta_service_url, "tcp://127.0.0.1:0");
                      },
                      ZVO_EINVAL},
        MetaSetupCase{"another scheme",
                      [](zvo_meta_service_config_t& c) {
                        SetText(c.meta_service_url, "rdma://host:1");
                      },
                      ZVO_EPROTONOSUPPORT},
        MetaSetupCase{"a url without a scheme",
                      [](zvo_meta_service_config_t& c) { SetText(c.meta_service_url, "meta"); },
                      ZVO_EINVAL}));

TEST(MetaService, SetupGivesTheStoreItsDefaultLease) {
  zvo_meta_service_config_t config = create_default_meta_config();
  SetText(config.meta_service_url, StoreName());
  config.log_level = ZVO_LOG_WARN;
  config.lease_ttl_ms = 600000;
  ASSERT_EQ(Process().Setup(config), ZVO_OK);
  auto store = Open(StoreName());
  ASSERT_EQ(PutBytes(*store, "k", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(store->BatchAddLease({"k"}, 0), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(store->Remove("k"), ZVO_EBUSY);
  ASSERT_EQ(store->BatchRemoveLease({"k"}), ZVO_OK);
  // A new Setup changes the default of the running store: a 1 ms lease soon ends.
  config.lease_ttl_ms = 1;
  ASSERT_EQ(Process().Setup(config), ZVO_OK);
  ASSERT_EQ(store->BatchAddLease({"k"}, 0), std::vector<int32_t>{ZVO_OK});
  int32_t removed = ZVO_EBUSY;
  for (int i = 0; i < 5000 && removed == ZVO_EBUSY; ++i) {
    removed = store->Remove("k");
    if (removed == ZVO_EBUSY) usleep(1000);
  }
  EXPECT_EQ(removed, ZVO_OK);
}

// ---- MainForPython ---------------------------------------------------------------------------

std::atomic<int> g_test_handler_calls{0};
void TestHandler(int) { g_test_handler_calls.fetch_add(1); }

void (*CurrentHandler(int signal_number))(int) {
  struct sigaction current = {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler;
}

class MainLoop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    struct sigaction mine = {};
    mine.sa_handler = TestHandler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &saved_int_), 0);
    ASSERT_EQ(sigaction(SIGTERM, &mine, &saved_term_), 0);
  }
  void TearDown() override {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGTERM, &saved_term_, nullptr);
    qor::zvo::engine::ResetLogOutput();
  }
  // Starts MainForPython and returns once its handlers are in place.
  std::future<int32_t> Start() {
    auto result = std::async(std::launch::async, [] { return Process().MainForPython(); });
    for (int i = 0; i < 5000 && CurrentHandler(SIGTERM) == TestHandler; ++i) usleep(1000);
    EXPECT_NE(CurrentHandler(SIGTERM), TestHandler) << "MainForPython installed no handler";
    EXPECT_NE(CurrentHandler(SIGINT), TestHandler);
    return result;
  }
  struct sigaction saved_int_ = {};
  struct sigaction saved_term_ = {};
};

TEST_P(MainLoop, StopsOnTheSignalReturnsZeroAndRestoresHandlers) {
  zvo_meta_service_config_t config = create_default_meta_config();
  SetText(config.meta_service_url, StoreName());
  config.log_level = ZVO_LOG_WARN;
  ASSERT_EQ(Process().Setup(config), ZVO_OK);
  const int calls_before = g_test_handler_calls.load();
  std::future<int32_t> result = Start();
  EXPECT_EQ(Process().MainForPython(), ZVO_EBUSY) << "one meta service loop per process";
  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), ZVO_OK);
  EXPECT_EQ(CurrentHandler(SIGINT), TestHandler);
  EXPECT_EQ(CurrentHandler(SIGTERM), TestHandler);
  EXPECT_EQ(g_test_handler_calls.load(), calls_before) << "the signal was the service's";
}

INSTANTIATE_TEST_SUITE_P(Signals, MainLoop, ::testing::Values(SIGINT, SIGTERM));

class MainDuties : public MainLoop {};

TEST_F(MainDuties, ReclaimEvictAndWriteFiguresToTheRotatingLog) {
  char dir_template[] = "/tmp/zvo-meta-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  zvo_meta_service_config_t config = create_default_meta_config();
  SetText(config.meta_service_url, StoreName());
  SetText(config.log_path, dir);
  config.log_output_target = ZVO_LOG_TARGET_FILE;
  config.log_level = ZVO_LOG_INFO;
  config.alloc_reclaim_ms = 10;
  config.duty_period_ms = 5;
  config.stats_interval_ms = 5;
  config.evict_threshold_high = 50;
  config.evict_threshold_low = 40;
  ASSERT_EQ(Process().Setup(config), ZVO_OK);
  auto store = Open(StoreName(), "4MB");
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  ASSERT_NE(store->BatchAlloc({"abandoned"}, {1 << 20}, ZVO_MEDIA_DRAM, 0)[0], 0u);
  // Pushed over the high mark behind the store's back: only the service's duty brings it down.
  meta->settings().evict_high_percent.store(100);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PutBytes(*store, "k" + std::to_string(i), Pattern(1 << 19, i)), ZVO_OK);
  meta->settings().evict_high_percent.store(50);
  std::future<int32_t> result = Start();
  bool settled = false;
  for (int i = 0; i < 5000 && !settled; ++i) {
    settled = meta->pending().size() == 0 && meta->index().size() <= 3 &&
              meta->Services()[0].tiers[ZVO_MEDIA_DRAM]->used_bytes() <= (4u << 20) * 40 / 100;
    if (!settled) usleep(1000);
  }
  EXPECT_TRUE(settled) << meta->Figures();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), ZVO_OK);
  qor::zvo::engine::ResetLogOutput();  // closes the file
  std::ifstream log(dir + "/" + qor::zvo::engine::kLogFileName);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("store " + StoreName().substr(8) + ": services 1"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("stopped by signal 15"), std::string::npos) << text.str();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace zvo_test
