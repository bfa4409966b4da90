// store_observe_test.cpp: the parts of the meta service's observability on their own: block
// hashes of keys, metrics_url parsing, the histogram's exposition, and what the meta tells its
// observer for each kind of change.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "meta.h"
#include "object.h"
#include "observe/block_hash.h"
#include "observe/metrics.h"
#include "observe/metrics_server.h"
#include "test_support.h"

namespace qor::zvo::engine {
namespace {

// ---- block hashes --------------------------------------------------------------------------

struct HashCase {
  const char* key;
  bool digits;       // the key's own digits, else xxHash64 of the key
  uint64_t low64;    // the digits' low 64 bits, or the xxHash64 (from another implementation)
  const char* text;  // when digits
};

class BlockHashes : public ::testing::TestWithParam<HashCase> {};

TEST_P(BlockHashes, FollowTheKeysTrailingDigitsElseHashTheKey) {
  const HashCase& c = GetParam();
  const BlockHash hash = HashOfKey(c.key);
  EXPECT_EQ(hash.low64, c.low64) << c.key;
  if (c.digits) {
    EXPECT_EQ(BlockHashText(c.key, hash), c.text) << c.key;
  } else {
    EXPECT_EQ(hash.digits_length, 0u) << c.key;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(c.low64));
    EXPECT_EQ(BlockHashText(c.key, hash), text) << c.key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockHashes,
    ::testing::Values(
        HashCase{"m/0123456789abcdef", true, 0x0123456789abcdefull, "0123456789abcdef"},
        HashCase{"m@FEDCBA9876543210", true, 0xfedcba9876543210ull, "fedcba9876543210"},
        HashCase{"m:00000000000000000001", true, 1, "00000000000000000001"},
        HashCase{"a_b_ffffffffffffffffff", true, UINT64_MAX, "ffffffffffffffffff"},
        HashCase{"0123456789abcdef", true, 0x0123456789abcdefull, "0123456789abcdef"},
        HashCase{"m/0123456789abcde", false, 0xea3e8edd88eb2a8full, nullptr},    // 15 digits
        HashCase{"m/0123456789abcdefg", false, 0xe6787ba406e2c920ull, nullptr},  // then a letter
        HashCase{"m0123456789abcdef", false, 0xe25cbeacbf4141e1ull, nullptr},  // not digits only
        HashCase{"m/0123456789abcdef/", false, 0xd95021d9cf7148d4ull, nullptr},  // empty tail
        HashCase{"", false, 0xef46db3751d8e999ull, nullptr},
        HashCase{"plain", false, 0x1b15430fe799b91aull, nullptr}));

TEST(BlockHashText, OfAHashIsSixteenLowerCaseDigitsWithLeadingZeros) {
  BlockHash hash;
  hash.low64 = 0xabc;
  EXPECT_EQ(BlockHashText("whatever", hash), "0000000000000abc");
}

// ---- metrics_url ---------------------------------------------------------------------------

struct UrlCase {
  const char* url;
  bool ok;
  const char* host;  // null: whatever the name resolves to
  int port;
  const char* path;
};

class MetricsUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MetricsUrls, Parse) {
  const UrlCase& c = GetParam();
  MetricsAddress address;
  std::string why;
  ASSERT_EQ(ParseMetricsUrl(c.url, &address, &why), c.ok) << c.url << ": " << why;
  if (c.ok) {
    if (c.host != nullptr) {
      EXPECT_EQ(address.host, c.host);
    } else {
      EXPECT_FALSE(address.host.empty());
    }
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.path, c.path);
  } else {
    EXPECT_NE(why.find("metrics_url"), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetricsUrls,
    ::testing::Values(UrlCase{"http://127.0.0.1:9464/metrics", true, "127.0.0.1", 9464, "/metrics"},
                      UrlCase{"http://127.0.0.1:9464/a/b", true, "127.0.0.1", 9464, "/a/b"},
                      UrlCase{"http://127.0.0.1:9464", true, "127.0.0.1", 9464, "/metrics"},
                      UrlCase{"http://127.0.0.1:9464/", true, "127.0.0.1", 9464, "/metrics"},
                      UrlCase{"http://[::1]:1/m", true, "[::1]", 1, "/m"},
                      UrlCase{"http://localhost:65535/m", true, nullptr, 65535, "/m"},
                      UrlCase{"https://127.0.0.1:9464/metrics", false},
                      UrlCase{"tcp://127.0.0.1:9464", false},
                      UrlCase{"http://127.0.0.1/metrics", false},
                      UrlCase{"http://127.0.0.1:/metrics", false},
                      UrlCase{"http://127.0.0.1:0/metrics", false},
                      UrlCase{"http://127.0.0.1:65536/metrics", false},
                      UrlCase{"http://127.0.0.1:12a/metrics", false},
                      UrlCase{"http://:9464/metrics", false},
                      UrlCase{"http://[::1/metrics", false},
                      UrlCase{"http://127.0.0.1:9464/m?x=1", false},
                      UrlCase{"", false}));

// ---- exposition ----------------------------------------------------------------------------

TEST(LatencyHistogram, BucketsAreCumulativeAndTheSumIsInSeconds) {
  LatencyHistogram histogram;
  histogram.Observe(500);            // first bucket (1 µs)
  histogram.Observe(1'000);          // a bound belongs to its own bucket
  histogram.Observe(3'000);          // 5 µs
  histogram.Observe(2'000'000'000);  // above every bound
  std::string out;
  histogram.Render("x_seconds", "a=\"b\"", &out);
  EXPECT_NE(out.find("x_seconds_bucket{a=\"b\",le=\"1e-06\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{a=\"b\",le=\"2.5e-06\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{a=\"b\",le=\"5e-06\"} 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{a=\"b\",le=\"1\"} 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{a=\"b\",le=\"+Inf\"} 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_sum{a=\"b\"} 2.0000045\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_count{a=\"b\"} 4\n"), std::string::npos) << out;
}

TEST(Exposition, LabelValuesAreEscaped) {
  EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(RpcErrors, AreCountedByStatus) {
  CountRpcError(ZVO_ENOENT);
  CountRpcError(ZVO_ENOENT);
  CountRpcError(-100000);  // no errno: counted as other
  std::string out;
  RenderRpcErrors(&out);
  EXPECT_NE(out.find("# TYPE zelvo_rpc_errors_total counter\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zelvo_rpc_errors_total{status=\"-2\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zelvo_rpc_errors_total{status=\"other\"} 1\n"), std::string::npos) << out;
}

// ---- what the meta tells its observer ------------------------------------------------------

// Writes down every call as one line of text.
class Recorder final : public MetaObserver {
 public:
  void OnStored(const std::string& key, const Object& object, uint64_t) override {
    Add("stored " + key + " " + Where(object));
  }
  void OnRemoved(const std::string& key, const Object& object, RemovalCause cause,
                 uint64_t) override {
    static const char* kCauses[] = {"removed", "evicted", "service-left", "removed-all"};
    Add(std::string(kCauses[static_cast<int>(cause)]) + " " + key + " " + Where(object));
  }
  void OnCleared(uint64_t objects, uint64_t bytes) override {
    Add("cleared " + std::to_string(objects) + " " + std::to_string(bytes));
  }
  void OnRead(uint64_t bytes, uint64_t) override { Add("read " + std::to_string(bytes)); }
  void OnReadMissed() override { Add("missed"); }
  void OnJoined(int32_t id, const std::string& backend) override {
    Add("joined " + std::to_string(id) + " " + backend);
  }
  void OnLeft(int32_t id) override { Add("left " + std::to_string(id)); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }

 private:
  static std::string Where(const Object& object) {
    const Segment* home = object.replicas.front().segment();
    return std::to_string(object.size) + "@" + std::to_string(home->service_id()) +
           (home->medium() == ZVO_MEDIA_DEVICE ? "/device" : "/dram");
  }
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

std::unique_ptr<ZelvoStore> OpenAs(const std::string& url, const std::string& backend,
                                   const std::string& dram, const std::string& hbm = "0") {
  local_config config = zvo_test::Config(url, dram, hbm);
  zvo_test::SetText(config.backend_id, backend);
  auto store = std::make_unique<ZelvoStore>();
  EXPECT_EQ(store->Setup(config), ZVO_OK);
  EXPECT_EQ(store->Init(0, true), ZVO_OK);
  return store;
}

TEST(MetaObserver, HearsEveryKindOfChangeInOrder) {
  const std::string url = zvo_test::StoreName();
  auto early = OpenAs(url, "early", "1MB");
  std::shared_ptr<Meta> meta = MetaRegistry::Get(url.substr(std::string("local://").size()));
  auto recorder = std::make_shared<Recorder>();
  meta->AttachObserver(recorder);
  EXPECT_EQ(recorder->Take(), std::vector<std::string>{"joined 0 early"}) << "replayed";

  auto late = OpenAs(url, "late", "0", "64KB");
  using zvo_test::Pattern;
  using zvo_test::PutBytes;
  EXPECT_EQ(PutBytes(*early, "a", Pattern(100, 1)), ZVO_OK);
  EXPECT_EQ(PutBytes(*early, "a", Pattern(100, 2)), ZVO_EEXIST);  // nothing to tell
  EXPECT_EQ(PutBytes(*late, "d", Pattern(10, 3)), ZVO_OK);
  EXPECT_EQ(zvo_test::GetBytes(*early, "a").size(), 100u);
  EXPECT_TRUE(zvo_test::GetBytes(*early, "nothing").empty());
  EXPECT_EQ(early->Remove("a"), ZVO_OK);
  EXPECT_EQ(early->Remove("a"), ZVO_ENOENT);  // nothing to tell
  const size_t big = 400 << 10;
  EXPECT_EQ(PutBytes(*early, "e0", Pattern(big, 4)), ZVO_OK);
  EXPECT_EQ(PutBytes(*early, "e1", Pattern(big, 5)), ZVO_OK);
  EXPECT_EQ(PutBytes(*early, "e2", Pattern(big, 6)), ZVO_OK);  // evicts e0
  late->Close();
  EXPECT_EQ(early->RemoveAll(), ZVO_OK);
  const std::string b = std::to_string(big);
  EXPECT_EQ(recorder->Take(),
            (std::vector<std::string>{
                "joined 1 late", "stored a 100@0/dram", "stored d 10@1/device", "read 100",
                "missed", "removed a 100@0/dram", "stored e0 " + b + "@0/dram",
                "stored e1 " + b + "@0/dram", "evicted e0 " + b + "@0/dram",
                "stored e2 " + b + "@0/dram", "service-left d 10@1/device", "left 1",
                "cleared 2 " + std::to_string(2 * big)}));

  // A remove_all that leaves leased objects behind names those that went.
  EXPECT_EQ(PutBytes(*early, "kept", Pattern(10, 7)), ZVO_OK);
  EXPECT_EQ(PutBytes(*early, "gone", Pattern(20, 8)), ZVO_OK);
  EXPECT_EQ(early->BatchAddLease({"kept"}, 60000), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(early->RemoveAll(), ZVO_EBUSY);
  EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"stored kept 10@0/dram",
                                                        "stored gone 20@0/dram",
                                                        "removed-all gone 20@0/dram"}));

  meta->DetachObserver(recorder.get());
  EXPECT_EQ(PutBytes(*early, "after", Pattern(10, 9)), ZVO_OK);
  EXPECT_TRUE(recorder->Take().empty()) << "a detached observer hears nothing";
  early->BatchRemoveLease({"kept"});
  early->Close();
}

TEST(MetaObserver, TwoPhaseWritesAreStoredWhenFinished) {
  const std::string url = zvo_test::StoreName();
  auto store = OpenAs(url, "b", "1MB");
  std::shared_ptr<Meta> meta = MetaRegistry::Get(url.substr(std::string("local://").size()));
  auto recorder = std::make_shared<Recorder>();
  meta->AttachObserver(recorder);
  recorder->Take();
  const std::vector<uint64_t> addresses = store->BatchAlloc({"t0", "t1"}, {64, 128}, ZVO_MEDIA_DRAM, 0);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_TRUE(recorder->Take().empty()) << "an allocation is not an object yet";
  EXPECT_EQ(store->BatchWriteFinish({"t0", "t1"}, {ZVO_OK, -1}),
            (std::vector<int32_t>{ZVO_OK, ZVO_OK}));
  EXPECT_EQ(recorder->Take(), std::vector<std::string>{"stored t0 64@0/dram"});
  meta->DetachObserver(recorder.get());
  store->Close();
}

}  // namespace
}  // namespace qor::zvo::engine
