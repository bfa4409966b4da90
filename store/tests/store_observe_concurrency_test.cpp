// store_observe_concurrency_test.cpp: the meta's observer under many threads: whatever the
// interleaving, the calls for one key come in the order its index entry changed.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meta.h"
#include "object.h"
#include "test_support.h"

namespace qor::zvo::engine {
namespace {

// Keeps, per key, the calls in the order they came.
class KeyHistory final : public MetaObserver {
 public:
  void OnStored(const std::string& key, const Object&, uint64_t) override { Add(key, 'S'); }
  void OnRemoved(const std::string& key, const Object&, RemovalCause, uint64_t) override {
    Add(key, 'R');
  }
  void OnCleared(uint64_t, uint64_t) override {}
  void OnRead(uint64_t, uint64_t) override {}
  void OnReadMissed() override {}
  void OnJoined(int32_t, const std::string&) override {}
  void OnLeft(int32_t) override {}

  std::map<std::string, std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(history_);
  }

 private:
  void Add(const std::string& key, char what) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_[key].push_back(what);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> history_;
};

TEST(ObservedKeys, EachKeysCallsAlternateStoredAndRemovedAndEndAsTheIndexDoes) {
  const std::string url = zvo_test::StoreName();
  auto a = zvo_test::Open(url, "4MB");
  auto b = zvo_test::Open(url, "4MB");
  std::shared_ptr<Meta> meta = MetaRegistry::Get(url.substr(std::string("local://").size()));
  auto history = std::make_shared<KeyHistory>();
  meta->AttachObserver(history);

  constexpr int kKeys = 8;
  constexpr int kThreads = 4;
  constexpr int kSteps = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ZelvoStore& store = t % 2 == 0 ? *a : *b;
      std::mt19937 random(t + 1);
      const std::vector<uint8_t> bytes = zvo_test::Pattern(64, t);
      for (int step = 0; step < kSteps; ++step) {
        const std::string key = "k" + std::to_string(random() % kKeys);
        if (random() % 2 == 0) {
          zvo_test::PutBytes(store, key, bytes);
        } else {
          store.Remove(key);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  meta->DetachObserver(history.get());

  const std::map<std::string, std::string> seen = history->Take();
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "k" + std::to_string(k);
    auto it = seen.find(key);
    const std::string calls = it == seen.end() ? "" : it->second;
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(calls[i], i % 2 == 0 ? 'S' : 'R') << key << ": " << calls;
    }
    EXPECT_EQ(calls.size() % 2 == 1, a->IsExist(key) == 1) << key << ": " << calls;
  }
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace qor::zvo::engine
