// store_lifecycle_test.cpp: Setup's checks of the local configuration, Init and Close, the
// answers of a handle that is not running, and what Close does to objects and transfers.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

// ---- Setup -----------------------------------------------------------------------------------

struct SetupCase {
  const char* what;
  void (*edit)(local_config&);
  int32_t expected;
};

class SetupChecks : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupChecks, AnswersAsExpected) {
  const SetupCase& c = GetParam();
  local_config config = create_default_local_config();
  c.edit(config);
  ZelvoStore store;
  EXPECT_EQ(store.Setup(config), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupChecks,
    ::testing::Values(
        SetupCase{"the defaults", [](local_config&) {}, ZVO_OK},
        SetupCase{"empty sizes, level, protocol and url take defaults",
                  [](local_config& c) {
                    SetText(c.dram_size, "");
                    SetText(c.hbm_size, "");
                    SetText(c.log_level, "");
                    SetText(c.protocol, "");
                    SetText(c.meta_service_url, "");
                  },
                  ZVO_OK},
        SetupCase{"sizes with units", [](local_config& c) {
                    SetText(c.dram_size, "64KB");
                    SetText(c.hbm_size, "1GB");
                  }, ZVO_OK},
        SetupCase{"level in capitals", [](local_config& c) { SetText(c.log_level, "ERROR"); },
                  ZVO_OK},
        SetupCase{"every documented protocol",
                  [](local_config& c) { SetText(c.protocol, "device_sdma"); }, ZVO_OK},
        SetupCase{"a tcp url is kept for Init",
                  [](local_config& c) { SetText(c.meta_service_url, "tcp://127.0.0.1:5000"); },
                  ZVO_OK},
        SetupCase{"wrong record magic", [](local_config& c) { c.record_magic = 0; }, ZVO_EINVAL},
        SetupCase{"wrong record size", [](local_config& c) { c.record_size -= 8; }, ZVO_EINVAL},
        SetupCase{"a size without a number",
                  [](local_config& c) { SetText(c.dram_size, "lots"); }, ZVO_EINVAL},
        SetupCase{"a size with an unknown unit",
                  [](local_config& c) { SetText(c.hbm_size, "3PB"); }, ZVO_EINVAL},
        SetupCase{"a negative size", [](local_config& c) { SetText(c.dram_size, "-1MB"); },
                  ZVO_EINVAL},
        SetupCase{"an unparsable cap",
                  [](local_config& c) { SetText(c.max_dram_size, "1.5GB"); }, ZVO_EINVAL},
        SetupCase{"a tier above its cap",
                  [](local_config& c) {
                    SetText(c.dram_size, "2GB");
                    SetText(c.max_dram_size, "1GB");
                  },
                  ZVO_EINVAL},
        SetupCase{"an unknown protocol", [](local_config& c) { SetText(c.protocol, "udp"); },
                  ZVO_EINVAL},
        SetupCase{"an unknown level", [](local_config& c) { SetText(c.log_level, "trace"); },
                  ZVO_EINVAL},
        SetupCase{"a url without a scheme",
                  [](local_config& c) { SetText(c.meta_service_url, "default"); }, ZVO_EINVAL},
        SetupCase{"a local url without a name",
                  [](local_config& c) { SetText(c.meta_service_url, "local://"); },
                  ZVO_EINVAL}));

TEST(Lifecycle, ARefusedSetupSaysWhyAndARoutineMissSaysNothing) {
  ZelvoStore store;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store.Setup(Config(StoreName(), "12 parsecs")), ZVO_EINVAL);
  const std::string refusal = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refusal.find("dram_size"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("unknown unit"), std::string::npos) << refusal;
  ASSERT_EQ(store.Setup(Config(StoreName())), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store.Get("missing").addr, nullptr);
  EXPECT_EQ(store.Remove("missing"), ZVO_ENOENT);
  EXPECT_EQ(store.GetKeyInfo("missing", 0).blob_num(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a miss is not a problem to log";
}

TEST(Lifecycle, InitWithoutSetupUsesTheDefaultStore) {
  ZelvoStore first;
  ASSERT_EQ(first.Init(0, true), ZVO_OK);
  auto second = Open("local://default");
  const auto bytes = Pattern(100, 1);
  ASSERT_EQ(PutBytes(first, "lifecycle-default-key", bytes), ZVO_OK);
  EXPECT_EQ(GetBytes(*second, "lifecycle-default-key"), bytes) << "both joined local://default";
  const KeyInfo info = first.GetKeyInfo("lifecycle-default-key", 0);
  EXPECT_EQ(info.type_list(), std::vector<int32_t>{ZVO_MEDIA_DRAM}) << "the default tier is DRAM";
  EXPECT_EQ(first.Remove("lifecycle-default-key"), ZVO_OK);
}

TEST(Lifecycle, UnusableUrlsAreRefusedAtInit) {
  const std::pair<const char*, int32_t> cases[] = {{"rdma://host", ZVO_EPROTONOSUPPORT},
                                                   {"http://x", ZVO_EPROTONOSUPPORT},
                                                   {"tcp://127.0.0.1", ZVO_EINVAL},
                                                   {"tcp://127.0.0.1:99999", ZVO_EINVAL}};
  for (const auto& [url, expected] : cases) {
    ZelvoStore store;
    ASSERT_EQ(store.Setup(Config(url)), ZVO_OK) << url;
    EXPECT_EQ(store.Init(0, true), expected) << url;
    EXPECT_EQ(store.IsExist("k"), ZVO_ESHUTDOWN) << url;
  }
}

TEST(Lifecycle, InitWithoutAMetaServiceIsRefusedAfterTheRetryPeriod) {
  local_config config = Config("tcp://127.0.0.1:9");  // the discard port: nobody serves there
  config.client_retry_milliseconds = 300;
  ZelvoStore store;
  ASSERT_EQ(store.Setup(config), ZVO_OK);
  EXPECT_EQ(store.Init(0, true), ZVO_ECONNREFUSED);
  EXPECT_EQ(store.IsExist("k"), ZVO_ESHUTDOWN);
}

// A failed Setup is not forgotten: Init answers it until a Setup succeeds (joining with the
// earlier settings would hide the caller's mistake), and the settings that count are those of
// the Setup that succeeded.
TEST(Lifecycle, AFailedSetupStopsInitUntilASetupSucceeds) {
  ZelvoStore store;
  ASSERT_EQ(store.Setup(Config(StoreName(), "1MB")), ZVO_OK);
  local_config bad = Config(StoreName(), "nonsense");
  ASSERT_EQ(store.Setup(bad), ZVO_EINVAL);
  EXPECT_EQ(store.Init(0, true), ZVO_EINVAL);
  EXPECT_EQ(store.Init(0, true), ZVO_EINVAL);
  EXPECT_EQ(PutBytes(store, "small", Pattern(512 << 10, 1)), ZVO_ESHUTDOWN);
  ASSERT_EQ(store.Setup(Config(StoreName(), "1MB")), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  // The 1MB tier is in force: a 2MB object does not fit anywhere.
  EXPECT_EQ(PutBytes(store, "big", Pattern(2 << 20, 1)), ZVO_ENOMEM);
  EXPECT_EQ(PutBytes(store, "small", Pattern(512 << 10, 1)), ZVO_OK);
}

TEST(Lifecycle, EveryOperationAnswersEshutdownBeforeInitAndAfterClose) {
  auto check_closed = [](ZelvoStore& store, const char* when) {
    std::vector<uint8_t> memory(64);
    const uint64_t at = Address(memory.data());
    void* p = memory.data();
    const std::vector<std::string> keys = {"a", "b"};
    uint32_t id = 12345;
    EXPECT_EQ(store.GetLocalServiceId(id), ZVO_ESHUTDOWN) << when;
    EXPECT_EQ(id, 12345u) << when << ": nothing written";
    EXPECT_EQ(store.RegisterBuffer(at, 64), ZVO_ESHUTDOWN) << when;
    EXPECT_EQ(store.UnRegisterBuffer(at, 64), ZVO_ESHUTDOWN) << when;
    EXPECT_EQ(store.GetInto("a", at, 64, XMEM_BM_COPY_STORE_TO_HOST), ZVO_ESHUTDOWN) << when;
    EXPECT_EQ(store.BatchGetInto(keys, {p, p}, {1, 1}, XMEM_BM_COPY_STORE_TO_HOST),
              std::vector<int32_t>(2, ZVO_ESHUTDOWN))
        << when;
    EXPECT_EQ(store.GetIntoLayers("a", {p}, {1}, XMEM_BM_COPY_STORE_TO_HOST), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchGetIntoLayers(keys, {{p}, {p}}, {{1}, {1}}, XMEM_BM_COPY_STORE_TO_HOST),
              std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.PutFrom("a", at, 64, XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig()),
              ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchPutFrom(keys, {p, p}, {1, 1}, XMEM_BM_COPY_HOST_TO_STORE,
                                 ReplicateConfig()),
              std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.PutFromLayers("a", {p}, {1}, XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig()),
              ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchPutFromLayers(keys, {{p}, {p}}, {{1}, {1}}, XMEM_BM_COPY_HOST_TO_STORE,
                                       ReplicateConfig()),
              std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.Remove("a"), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchRemove(keys), std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.RemoveAll(), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.IsExist("a"), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchIsExist(keys), std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.GetKeyInfo("a", 0).blob_num(), 0u);
    EXPECT_EQ(store.BatchGetKeyInfo(keys, 0).size(), 2u);
    EXPECT_EQ(store.BatchAddLease(keys, 0), std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.BatchRemoveLease(keys), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchAlloc(keys, {1, 1}, ZVO_MEDIA_DRAM, 0), std::vector<uint64_t>(2, 0));
    EXPECT_EQ(store.BatchCopy({p}, {p}, {1}, XMEM_BM_COPY_HOST_TO_STORE), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.BatchWriteFinish(keys, {0, 0}), std::vector<int32_t>(2, ZVO_ESHUTDOWN));
    EXPECT_EQ(store.Put("a", BufferOf(memory), ReplicateConfig()), ZVO_ESHUTDOWN);
    EXPECT_EQ(store.PutBatch(keys, {BufferOf(memory), BufferOf(memory)}, ReplicateConfig()),
              ZVO_ESHUTDOWN);
    EXPECT_EQ(store.Get("a").addr, nullptr);
    EXPECT_EQ(store.GetBatch(keys).size(), 2u);
    EXPECT_EQ(store.Close(), ZVO_ESHUTDOWN) << when;
  };
  ZelvoStore store;
  check_closed(store, "before Init");
  ASSERT_EQ(store.Setup(Config(StoreName())), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  EXPECT_EQ(store.Init(0, true), ZVO_EBUSY) << "already running";
  ASSERT_EQ(store.Close(), ZVO_OK);
  check_closed(store, "after Close");
}

TEST(Lifecycle, ATierThatCannotBeMappedFailsInitAndGivesItsIdBack) {
  ZelvoStore store;
  // Parses (below 2^64 bytes) but no address space holds it.
  ASSERT_EQ(store.Setup(Config(StoreName(), "16000000TB")), ZVO_OK);
  EXPECT_EQ(store.Init(0, true), ZVO_ENOMEM);
  EXPECT_EQ(store.IsExist("k"), ZVO_ESHUTDOWN);
  auto next = Open(StoreName());
  uint32_t id = 99;
  ASSERT_EQ(next->GetLocalServiceId(id), ZVO_OK);
  EXPECT_EQ(id, 0u) << "the failed join kept no id";
}

// A tier the machine cannot hold would be granted, then filled until the kernel kills the
// process: Init refuses it and says why.
TEST(Lifecycle, ATierLargerThanPhysicalMemoryIsRefusedAtInit) {
  const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  const std::string too_big = std::to_string(physical / (1ull << 20) + 1024) + "MB";
  for (const auto& [dram, hbm] : {std::pair<std::string, std::string>{too_big, "0"},
                                  {"16MB", too_big}}) {
    ZelvoStore store;
    ASSERT_EQ(store.Setup(Config(StoreName(), dram, hbm)), ZVO_OK);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.Init(0, true), ZVO_ENOMEM) << dram << " / " << hbm;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("physical memory"), std::string::npos) << log;
    EXPECT_EQ(store.BatchAlloc({"k"}, {1 << 20}, ZVO_MEDIA_DRAM, 0), std::vector<uint64_t>{0});
  }
}

TEST(Lifecycle, AHandleMayJoinAgainAfterClose) {
  ZelvoStore store;
  ASSERT_EQ(store.Setup(Config(StoreName())), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  ASSERT_EQ(PutBytes(store, "k", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(store.Close(), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  EXPECT_EQ(store.IsExist("k"), 0) << "its only copy left with the old segments";
}

TEST(Lifecycle, AHandleWithoutSegmentsStoresOnOthers) {
  auto holder = Open(StoreName());
  ZelvoStore client;
  ASSERT_EQ(client.Setup(Config(StoreName())), ZVO_OK);
  ASSERT_EQ(client.Init(0, false), ZVO_OK);
  uint32_t holder_id = 0, client_id = 0;
  ASSERT_EQ(holder->GetLocalServiceId(holder_id), ZVO_OK);
  ASSERT_EQ(client.GetLocalServiceId(client_id), ZVO_OK);
  EXPECT_NE(holder_id, client_id);
  ASSERT_EQ(PutBytes(client, "k", Pattern(10, 1)), ZVO_OK);
  EXPECT_EQ(client.GetKeyInfo("k", 0).loc_list(), std::vector<int32_t>{static_cast<int32_t>(holder_id)});
  ReplicateConfig on_client;
  on_client.preferredLocalServiceIDs = {static_cast<int32_t>(client_id)};
  EXPECT_EQ(PutBytes(client, "j", Pattern(10, 1), on_client), ZVO_ENODEV)
      << "a service without memory holds no replica";
  EXPECT_EQ(client.BatchAlloc({"x"}, {10}, ZVO_MEDIA_DRAM, 0), std::vector<uint64_t>{0});
}

TEST(Lifecycle, DeviceTierTakesTwoPhaseWritesAndReportsItsMedium) {
  auto store = Open(StoreName(), "0", "8MB");
  const auto gva = store->BatchAlloc({"d"}, {100}, ZVO_MEDIA_DEVICE, 0);
  ASSERT_NE(gva[0], 0u);
  EXPECT_EQ(store->BatchAlloc({"r"}, {100}, ZVO_MEDIA_DRAM, 0), std::vector<uint64_t>{0})
      << "this handle has no DRAM tier";
  ASSERT_EQ(store->BatchWriteFinish({"d"}, {0}), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(store->GetKeyInfo("d", 0).type_list(), std::vector<int32_t>{ZVO_MEDIA_DEVICE});
  ASSERT_EQ(PutBytes(*store, "p", Pattern(10, 1)), ZVO_OK);
  EXPECT_EQ(store->GetKeyInfo("p", 0).type_list(), std::vector<int32_t>{ZVO_MEDIA_DEVICE})
      << "without DRAM, ordinary writes go to the device tier";
}

// ---- Close against transfers -----------------------------------------------------------------

TEST(Lifecycle, CloseWaitsForInFlightOperationsAndLaterCallsAreRefused) {
  ZelvoStore store;
  ASSERT_EQ(store.Setup(Config(StoreName(), "256MB")), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  const auto bytes = Pattern(32 << 20, 3);
  ASSERT_EQ(PutBytes(store, "big", bytes), ZVO_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> good_reads{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        zvo_buffer got = store.Get("big");
        if (got.addr == nullptr) {
          ++refused;
          continue;
        }
        if (got.len != bytes.size() ||
            std::memcmp(got.addr, bytes.data(), bytes.size()) != 0) {
          ++wrong;
        } else {
          ++good_reads;
        }
        delete[] static_cast<uint8_t*>(got.addr);
      }
    });
  }
  while (good_reads.load() < 3) std::this_thread::yield();
  EXPECT_EQ(store.Close(), ZVO_OK);
  const int reads_at_close = good_reads.load();
  while (refused.load() < 10) std::this_thread::yield();
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0) << "no read ever saw memory being taken away";
  EXPECT_LE(good_reads.load() - reads_at_close, 3) << "at most the reads in flight finished";
}

TEST(Lifecycle, AReaderOfAnotherHandleKeepsAClosedServicesMemoryValid) {
  auto owner = Open(StoreName(), "64MB");
  auto reader = Open(StoreName(), "64MB");
  uint32_t owner_id = 0;
  ASSERT_EQ(owner->GetLocalServiceId(owner_id), ZVO_OK);
  ReplicateConfig on_owner;
  on_owner.preferredLocalServiceIDs = {static_cast<int32_t>(owner_id)};
  const auto bytes = Pattern(16 << 20, 4);
  ASSERT_EQ(PutBytes(*owner, "k", bytes, on_owner), ZVO_OK);
  // Pin the object the way a transfer does, then take the service away under it.
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  qor::zvo::engine::ReadGrant pinned;
  ASSERT_EQ(meta->FindForRead("k", -1, &pinned), ZVO_OK);
  ASSERT_EQ(owner->Close(), ZVO_OK);
  EXPECT_EQ(reader->IsExist("k"), 0);
  const uint8_t* data =
      qor::zvo::engine::MappedSegments::Translate(pinned.location.address, bytes.size());
  ASSERT_NE(data, nullptr) << "still mapped while pinned";
  EXPECT_EQ(std::memcmp(data, bytes.data(), bytes.size()), 0);
}

TEST(Lifecycle, DestroyingARunningHandleClosesIt) {
  auto keeper = Open(StoreName());
  {
    auto leaving = Open(StoreName());
    uint32_t id = 0;
    ASSERT_EQ(leaving->GetLocalServiceId(id), ZVO_OK);
    ReplicateConfig there;
    there.preferredLocalServiceIDs = {static_cast<int32_t>(id)};
    ASSERT_EQ(PutBytes(*leaving, "k", Pattern(10, 1), there), ZVO_OK);
  }
  EXPECT_EQ(keeper->IsExist("k"), 0);
}

}  // namespace
}  // namespace zvo_test
