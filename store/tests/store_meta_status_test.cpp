// store_meta_status_test.cpp: the meta service's periodic figures line is written when the
// figures changed since the last one, not every period; and a failed Setup makes MainForPython
// answer that failure instead of serving the defaults.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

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

// The figures lines of `text` (those that contain `what`), each without its time stamp.
std::vector<std::string> FiguresLines(const std::string& text, const std::string& what) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(what);
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

// Starts MainForPython and returns once its stop handler is in place (a SIGTERM before that
// would end the test process).
std::future<int32_t> Start() {
  auto result = std::async(std::launch::async, [] { return Process().MainForPython(); });
  for (int i = 0; i < 5000; ++i) {
    struct sigaction current = {};
    sigaction(SIGTERM, nullptr, &current);
    if (current.sa_handler != SIG_DFL) break;
    usleep(1000);
  }
  return result;
}

TEST(MetaServiceStatus, FiguresAreLoggedOnlyWhenTheyChange) {
  char dir_template[] = "/tmp/zvo-meta-status-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  zvo_meta_service_config_t config = create_default_meta_config();
  SetText(config.meta_service_url, StoreName());
  SetText(config.log_path, dir);
  config.log_output_target = ZVO_LOG_TARGET_FILE;
  config.log_level = ZVO_LOG_INFO;
  config.stats_interval_ms = 2;  // about 100 periods in each wait below
  ASSERT_EQ(Process().Setup(config), ZVO_OK);
  auto store = Open(StoreName(), "4MB");
  std::future<int32_t> result = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_EQ(PutBytes(*store, "k", Pattern(1000, 1)), ZVO_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), ZVO_OK);
  qor::zvo::engine::ResetLogOutput();  // closes the file
  std::ifstream log(dir + "/" + qor::zvo::engine::kLogFileName);
  std::stringstream text;
  text << log.rdbuf();
  // About a hundred periods passed on each side of the put: one line before it, one after, and
  // at most one between (a period that fell between the put's placement and its publish).
  const std::vector<std::string> lines =
      FiguresLines(text.str(), "store " + StoreName().substr(8) + ": services 1");
  ASSERT_GE(lines.size(), 2u) << text.str();
  EXPECT_LE(lines.size(), 3u) << text.str();
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << text.str();
  EXPECT_NE(lines.front().find(", objects 0,"), std::string::npos) << text.str();
  EXPECT_NE(lines.back().find(", objects 1,"), std::string::npos) << text.str();
  std::system(("rm -rf " + dir).c_str());
}

TEST(MetaServiceStatus, MainAnswersAFailedSetupUntilOneSucceeds) {
  zvo_meta_service_config_t good = create_default_meta_config();
  SetText(good.meta_service_url, StoreName());
  good.log_level = ZVO_LOG_WARN;
  zvo_meta_service_config_t bad = good;
  SetText(bad.metrics_url, "127.0.0.1:9464");  // no scheme
  ASSERT_EQ(Process().Setup(bad), ZVO_EINVAL);
  EXPECT_EQ(Process().MainForPython(), ZVO_EINVAL);  // at once: nothing is served
  EXPECT_EQ(Process().MainForPython(), ZVO_EINVAL);
  // A good Setup clears it; a later bad one stops the next start again.
  ASSERT_EQ(Process().Setup(good), ZVO_OK);
  ASSERT_EQ(Process().Setup(bad), ZVO_EINVAL);
  EXPECT_EQ(Process().MainForPython(), ZVO_EINVAL);
  ASSERT_EQ(Process().Setup(good), ZVO_OK);
  std::future<int32_t> result = Start();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), ZVO_OK);
}

}  // namespace
}  // namespace zvo_test
