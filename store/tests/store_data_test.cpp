// store_data_test.cpp: the data operations of a running store: byte put/get, registered buffers
// and direct transfers, layered transfers, two-phase writes, key info, leases, removal and
// replication.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <numeric>

#include "global_address.h"
#include "meta.h"
#include "test_support.h"

namespace zvo_test {
namespace {

using qor::zvo::engine::UnpackAddress;

class StoreData : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Open(StoreName()); }
  // Registers `bytes` with the handle and returns its address.
  uint64_t Registered(std::vector<uint8_t>& bytes) {
    EXPECT_EQ(store_->RegisterBuffer(Address(bytes.data()), bytes.size()), ZVO_OK);
    return Address(bytes.data());
  }
  std::unique_ptr<ZelvoStore> store_;
};

// ---- byte put and get ------------------------------------------------------------------------

TEST_F(StoreData, PutThenGetRoundTripsSizesFromEmptyToMegabytes) {
  const size_t sizes[] = {0, 1, 63, 64, 65, 4096, 100000, 3 << 20};
  for (size_t size : sizes) {
    const std::string key = "k" + std::to_string(size);
    const auto bytes = Pattern(size, static_cast<uint32_t>(size));
    ASSERT_EQ(PutBytes(*store_, key, bytes), ZVO_OK) << size;
    zvo_buffer got = store_->Get(key);
    ASSERT_NE(got.addr, nullptr) << "an existing object, even an empty one, has a block";
    EXPECT_EQ(got.len, size);
    EXPECT_EQ(got.version, ZVO_BUFFER_VERSION);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), static_cast<uint8_t*>(got.addr)));
    delete[] static_cast<uint8_t*>(got.addr);
  }
}

TEST_F(StoreData, PutOfExistingKeyIsEexistAndKeepsTheFirstObject) {
  const auto first = Pattern(100, 1);
  ASSERT_EQ(PutBytes(*store_, "k", first), ZVO_OK);
  EXPECT_EQ(PutBytes(*store_, "k", Pattern(50, 2)), ZVO_EEXIST);
  EXPECT_EQ(GetBytes(*store_, "k"), first);
}

TEST_F(StoreData, GetOfUnknownKeyHasNoBlock) {
  zvo_buffer got = store_->Get("missing");
  EXPECT_EQ(got.addr, nullptr);
  EXPECT_EQ(got.len, 0u);
}

TEST_F(StoreData, PutRefusesDescriptorsItCannotUse) {
  const auto bytes = Pattern(10, 3);
  struct Case {
    const char* what;
    uint32_t version;
    bool null_address;
    uint64_t len;
  };
  const Case cases[] = {
      {"version 0", 0, false, 10},
      {"version 2", 2, false, 10},
      {"no address but a length", ZVO_BUFFER_VERSION, true, 10},
  };
  for (const Case& c : cases) {
    zvo_buffer buffer = BufferOf(bytes);
    buffer.version = c.version;
    buffer.len = c.len;
    if (c.null_address) buffer.addr = nullptr;
    EXPECT_EQ(store_->Put("k", buffer, ReplicateConfig()), ZVO_EINVAL) << c.what;
    EXPECT_EQ(store_->IsExist("k"), 0) << c.what;
  }
}

TEST_F(StoreData, PutBatchStoresWhatItCanAndAnswersTheFirstFailure) {
  const auto a = Pattern(10, 1);
  const auto b = Pattern(20, 2);
  const auto c = Pattern(30, 3);
  ASSERT_EQ(PutBytes(*store_, "b", b), ZVO_OK);
  zvo_buffer bad = BufferOf(c);
  bad.version = 7;
  // "b" exists (EEXIST) and "c" has a bad descriptor (EINVAL): the first failure is EEXIST.
  EXPECT_EQ(store_->PutBatch({"a", "b", "c", "d"}, {BufferOf(a), BufferOf(Pattern(5, 9)), bad,
                                                   BufferOf(c)},
                             ReplicateConfig()),
            ZVO_EEXIST);
  EXPECT_EQ(GetBytes(*store_, "a"), a);
  EXPECT_EQ(GetBytes(*store_, "b"), b);
  EXPECT_EQ(store_->IsExist("c"), 0);
  EXPECT_EQ(GetBytes(*store_, "d"), c);
  EXPECT_EQ(store_->PutBatch({}, {}, ReplicateConfig()), ZVO_OK);
}

TEST_F(StoreData, PutBatchWithMismatchedListsStoresNothing) {
  const auto a = Pattern(10, 1);
  EXPECT_EQ(store_->PutBatch({"a", "b"}, {BufferOf(a)}, ReplicateConfig()), ZVO_EINVAL);
  EXPECT_EQ(store_->PutBatch({"c"}, {BufferOf(a), BufferOf(a)}, ReplicateConfig()), ZVO_EINVAL);
  EXPECT_EQ(store_->BatchIsExist({"a", "b", "c"}), (std::vector<int32_t>{0, 0, 0}));
  // The corrected call goes through: nothing of the refused one is in its way.
  EXPECT_EQ(store_->PutBatch({"a", "b"}, {BufferOf(a), BufferOf(a)}, ReplicateConfig()), ZVO_OK);
  EXPECT_EQ(GetBytes(*store_, "b"), a);
}

TEST_F(StoreData, GetBatchAnswersPerKeyInOrder) {
  const auto a = Pattern(10, 1);
  const auto c = Pattern(30, 3);
  ASSERT_EQ(PutBytes(*store_, "a", a), ZVO_OK);
  ASSERT_EQ(PutBytes(*store_, "c", c), ZVO_OK);
  std::vector<zvo_buffer> got = store_->GetBatch({"c", "b", "a"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].addr, nullptr);
  std::vector<uint8_t> first(static_cast<uint8_t*>(got[0].addr),
                             static_cast<uint8_t*>(got[0].addr) + got[0].len);
  std::vector<uint8_t> third(static_cast<uint8_t*>(got[2].addr),
                             static_cast<uint8_t*>(got[2].addr) + got[2].len);
  EXPECT_EQ(first, c);
  EXPECT_EQ(third, a);
  for (auto& buffer : got) delete[] static_cast<uint8_t*>(buffer.addr);
}

// ---- registered buffers and direct transfers -------------------------------------------------

// Besides malformed ranges: registering the store's own memory would let a direct read
// overwrite committed objects, and registering memory that is not mapped would crash the first
// copy into it. Both are refused at registration.
TEST_F(StoreData, RegisterBufferRefusesUnusableRegions) {
  std::vector<uint8_t> memory(64);
  const uint64_t at = Address(memory.data());
  const auto committed = Pattern(8192, 3);
  ASSERT_EQ(PutBytes(*store_, "k", committed), ZVO_OK);
  auto meta = qor::zvo::engine::MetaRegistry::Get(StoreName().substr(8));
  const uint64_t segment = Address(meta->Services().at(0).tiers[ZVO_MEDIA_DRAM]->base());
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  void* gone = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(munmap(gone, 4 * page), 0);
  auto* half = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(half, MAP_FAILED);
  ASSERT_EQ(munmap(half + page, page), 0);
  void* guard = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  struct Case {
    const char* what;
    uint64_t ptr;
    uint64_t size;
    int32_t expected;
  };
  const Case cases[] = {
      {"size 0", at, 0, ZVO_EINVAL},
      {"null address", 0, 64, ZVO_EINVAL},
      {"past the end of the address space", UINT64_MAX - 10, 64, ZVO_EINVAL},
      {"inside a segment", segment, 4096, ZVO_EINVAL},
      {"ending inside a segment", segment - 4096, 8192, ZVO_EINVAL},
      {"an object's global address", store_->GetKeyInfo("k", 0).gva_list().at(0), 4096,
       ZVO_EFAULT},
      {"unmapped memory", Address(gone), 4 * page, ZVO_EFAULT},
      {"mapped, then unmapped towards its end", Address(half), 2 * page, ZVO_EFAULT},
      {"a guard page (mapped, no access)", Address(guard), page, ZVO_EFAULT},
      {"a real region", at, 64, ZVO_OK},
      {"the same region again", at, 64, ZVO_EEXIST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->RegisterBuffer(c.ptr, c.size), c.expected) << c.what;
  }
  EXPECT_EQ(store_->UnRegisterBuffer(at, 32), ZVO_ENOENT) << "only the registered pair";
  EXPECT_EQ(store_->UnRegisterBuffer(at, 64), ZVO_OK);
  EXPECT_EQ(store_->UnRegisterBuffer(at, 64), ZVO_ENOENT);
  EXPECT_EQ(store_->GetInto("k", segment, 8192, XMEM_BM_COPY_STORE_TO_HOST), ZVO_EFAULT);
  EXPECT_EQ(GetBytes(*store_, "k"), committed);
  munmap(half, page);
  munmap(guard, page);
}

// Read-only memory is a source for writes; a read into it is refused rather than a crash.
TEST_F(StoreData, ReadOnlyMemoryRegistersAsASourceOnly) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto* source = static_cast<uint8_t*>(
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(source, MAP_FAILED);
  const auto bytes = Pattern(page, 8);
  std::memcpy(source, bytes.data(), page);
  ASSERT_EQ(mprotect(source, page, PROT_READ), 0);
  ASSERT_EQ(store_->RegisterBuffer(Address(source), page), ZVO_OK);
  EXPECT_EQ(store_->PutFrom("k", Address(source), page, XMEM_BM_COPY_HOST_TO_STORE,
                            ReplicateConfig()),
            ZVO_OK);
  EXPECT_EQ(GetBytes(*store_, "k"), bytes);
  EXPECT_EQ(store_->GetInto("k", Address(source), page, XMEM_BM_COPY_STORE_TO_HOST), ZVO_EFAULT);
  const uint64_t gva = store_->GetKeyInfo("k", 0).gva_list().at(0);
  EXPECT_EQ(store_->BatchCopy({reinterpret_cast<void*>(gva)}, {source}, {page},
                              XMEM_BM_COPY_STORE_TO_HOST),
            ZVO_EFAULT);
  // Registered beside writable memory, the union reads into the writable part only.
  std::vector<uint8_t> target(page);
  ASSERT_EQ(store_->RegisterBuffer(Address(target.data()), page), ZVO_OK);
  EXPECT_EQ(store_->GetInto("k", Address(target.data()), page, XMEM_BM_COPY_STORE_TO_HOST),
            ZVO_OK);
  EXPECT_EQ(target, bytes);
  munmap(source, page);
}

TEST_F(StoreData, DirectTransfersOutsideRegisteredMemoryAreEfault) {
  std::vector<uint8_t> memory(4096);
  const uint64_t at = Registered(memory);
  const auto bytes = Pattern(100, 5);
  ASSERT_EQ(PutBytes(*store_, "k", bytes), ZVO_OK);
  struct Case {
    const char* what;
    uint64_t ptr;
    uint64_t size;
  };
  const Case cases[] = {
      {"one byte past the end", at + 1, 4096},
      {"starts before the region", at - 1, 200},
      {"a wild address", 0x10, 200},
      {"wraps around the address space", UINT64_MAX - 8, 200},
      {"the top of the address space", UINT64_MAX, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->GetInto("k", c.ptr, c.size, XMEM_BM_COPY_STORE_TO_HOST), ZVO_EFAULT)
        << c.what;
    EXPECT_EQ(store_->PutFrom("new", c.ptr, c.size, XMEM_BM_COPY_HOST_TO_STORE,
                              ReplicateConfig()),
              ZVO_EFAULT)
        << c.what;
  }
  EXPECT_EQ(store_->IsExist("new"), 0);
  // After withdrawal the same region is refused too.
  ASSERT_EQ(store_->UnRegisterBuffer(at, memory.size()), ZVO_OK);
  EXPECT_EQ(store_->GetInto("k", at, 4096, XMEM_BM_COPY_STORE_TO_HOST), ZVO_EFAULT);
}

TEST_F(StoreData, ARangeInsideOneOfOverlappingRegionsIsAccepted) {
  std::vector<uint8_t> memory(8192);
  const uint64_t at = Address(memory.data());
  // A large region and a small one starting later: the range is covered by the large one only.
  ASSERT_EQ(store_->RegisterBuffer(at, 8192), ZVO_OK);
  ASSERT_EQ(store_->RegisterBuffer(at + 100, 10), ZVO_OK);
  const auto bytes = Pattern(1000, 6);
  ASSERT_EQ(PutBytes(*store_, "k", bytes), ZVO_OK);
  EXPECT_EQ(store_->GetInto("k", at + 200, 1000, XMEM_BM_COPY_STORE_TO_HOST), ZVO_OK);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin() + 200));
}

TEST_F(StoreData, GetIntoChecksBufferSizeAndDirection) {
  std::vector<uint8_t> memory(300, 0xEE);
  const uint64_t at = Registered(memory);
  const auto bytes = Pattern(200, 7);
  ASSERT_EQ(PutBytes(*store_, "k", bytes), ZVO_OK);
  struct Case {
    const char* what;
    std::string key;
    uint64_t size;
    int32_t direct;
    int32_t expected;
  };
  const Case cases[] = {
      {"smaller than the object", "k", 199, XMEM_BM_COPY_STORE_TO_HOST, ZVO_EINVAL},
      {"a write direction", "k", 200, XMEM_BM_COPY_HOST_TO_STORE, ZVO_EINVAL},
      {"the other write direction", "k", 200, XMEM_BM_COPY_DEVICE_TO_STORE, ZVO_EINVAL},
      {"an unknown direction", "k", 200, 7, ZVO_EINVAL},
      {"an unknown key", "nope", 200, XMEM_BM_COPY_STORE_TO_HOST, ZVO_ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->GetInto(c.key, at, c.size, static_cast<xmem_bm_copy_type>(c.direct)),
              c.expected)
        << c.what;
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0xEE; }))
        << c.what << ": nothing may be written";
  }
  // A larger buffer takes the object at its start and keeps the rest.
  for (int32_t direct : {XMEM_BM_COPY_STORE_TO_HOST, XMEM_BM_COPY_STORE_TO_DEVICE}) {
    std::fill(memory.begin(), memory.end(), 0xEE);
    ASSERT_EQ(store_->GetInto("k", at, 300, static_cast<xmem_bm_copy_type>(direct)), ZVO_OK);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin()));
    EXPECT_EQ(memory[200], 0xEE);
  }
}

TEST_F(StoreData, PutFromChecksDirectionAndStoresTheBytes) {
  std::vector<uint8_t> memory = Pattern(500, 8);
  const uint64_t at = Registered(memory);
  EXPECT_EQ(store_->PutFrom("k", at, 500, XMEM_BM_COPY_STORE_TO_HOST, ReplicateConfig()),
            ZVO_EINVAL);
  EXPECT_EQ(store_->PutFrom("k", at, 500, XMEM_BM_COPY_DEVICE_TO_STORE, ReplicateConfig()),
            ZVO_OK);
  EXPECT_EQ(store_->PutFrom("k", at, 500, XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig()),
            ZVO_EEXIST);
  EXPECT_EQ(GetBytes(*store_, "k"), memory);
}

TEST_F(StoreData, BatchDirectTransfersAnswerPerKeyAndFailUnmatchedEntries) {
  std::vector<uint8_t> in = Pattern(300, 9);
  std::vector<uint8_t> out(300, 0);
  const uint64_t in_at = Registered(in);
  const uint64_t out_at = Registered(out);
  uint8_t* src = in.data();
  uint8_t* dst = out.data();
  EXPECT_EQ(store_->BatchPutFrom({"a", "b", "c"}, {src, src + 100}, {100, 200, 50},
                                 XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig()),
            (std::vector<int32_t>{ZVO_OK, ZVO_OK, ZVO_EINVAL}));
  EXPECT_EQ(store_->IsExist("c"), 0);
  EXPECT_EQ(store_->BatchGetInto({"b", "a", "zz"}, {dst, dst + 200, dst}, {200, 100, 10},
                                 XMEM_BM_COPY_STORE_TO_HOST),
            (std::vector<int32_t>{ZVO_OK, ZVO_OK, ZVO_ENOENT}));
  EXPECT_TRUE(std::equal(in.begin() + 100, in.end(), out.begin()));
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 100, out.begin() + 200));
  EXPECT_TRUE(store_->BatchGetInto({}, {}, {}, XMEM_BM_COPY_STORE_TO_HOST).empty());
  (void)in_at;
  (void)out_at;
}

// ---- layered transfers -----------------------------------------------------------------------

TEST_F(StoreData, LayersAreStoredBackToBackAndReadIntoOtherLayouts) {
  std::vector<uint8_t> in = Pattern(1000, 10);
  std::vector<uint8_t> out(1000, 0);
  Registered(in);
  Registered(out);
  uint8_t* p = in.data();
  ASSERT_EQ(store_->PutFromLayers("k", {p + 700, p, p + 300}, {300, 300, 400},
                                  XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig()),
            ZVO_OK);
  // The object is layer 0, then 1, then 2.
  std::vector<uint8_t> expected(in.begin() + 700, in.end());
  expected.insert(expected.end(), in.begin(), in.begin() + 700);
  EXPECT_EQ(GetBytes(*store_, "k"), expected);
  uint8_t* q = out.data();
  ASSERT_EQ(store_->GetIntoLayers("k", {q + 500, q}, {500, 500}, XMEM_BM_COPY_STORE_TO_HOST),
            ZVO_OK);
  std::vector<uint8_t> read(out.begin() + 500, out.end());
  read.insert(read.end(), out.begin(), out.begin() + 500);
  EXPECT_EQ(read, expected);
}

TEST_F(StoreData, LayerListsThatDoNotFitAreEinval) {
  std::vector<uint8_t> memory = Pattern(600, 11);
  Registered(memory);
  uint8_t* p = memory.data();
  ASSERT_EQ(PutBytes(*store_, "k", Pattern(600, 12)), ZVO_OK);
  struct Case {
    const char* what;
    std::vector<void*> ptrs;
    std::vector<uint64_t> sizes;
  };
  const Case cases[] = {
      {"sizes short of the object", {p, p + 300}, {300, 200}},
      {"sizes beyond the object", {p, p + 300}, {301, 300}},
      {"more addresses than sizes", {p, p + 300, p}, {300, 300}},
      {"more sizes than addresses", {p}, {300, 300}},
      {"no layers for a non-empty object", {}, {}},
  };
  const std::vector<uint8_t> before = memory;
  for (const Case& c : cases) {
    EXPECT_EQ(store_->GetIntoLayers("k", c.ptrs, c.sizes, XMEM_BM_COPY_STORE_TO_HOST),
              ZVO_EINVAL)
        << c.what;
    EXPECT_EQ(memory, before) << c.what << ": nothing may be written";
  }
  EXPECT_EQ(store_->PutFromLayers("j", {p, p}, {1}, XMEM_BM_COPY_HOST_TO_STORE,
                                  ReplicateConfig()),
            ZVO_EINVAL);
  EXPECT_EQ(store_->PutFromLayers("j", {p, p + 1000}, {10, 10}, XMEM_BM_COPY_HOST_TO_STORE,
                                  ReplicateConfig()),
            ZVO_EFAULT);
  EXPECT_EQ(store_->IsExist("j"), 0);
}

TEST_F(StoreData, BatchLayersAnswerPerKey) {
  std::vector<uint8_t> in = Pattern(400, 13);
  std::vector<uint8_t> out(400, 0);
  Registered(in);
  Registered(out);
  uint8_t* p = in.data();
  uint8_t* q = out.data();
  EXPECT_EQ(store_->BatchPutFromLayers({"a", "b", "c"}, {{p, p + 100}, {p + 200}},
                                       {{100, 100}, {200}}, XMEM_BM_COPY_HOST_TO_STORE,
                                       ReplicateConfig()),
            (std::vector<int32_t>{ZVO_OK, ZVO_OK, ZVO_EINVAL}));
  EXPECT_EQ(store_->BatchGetIntoLayers({"b", "a"}, {{q, q + 100}, {q + 200}}, {{100, 100}, {200}},
                                       XMEM_BM_COPY_STORE_TO_HOST),
            (std::vector<int32_t>{ZVO_OK, ZVO_OK}));
  // Object "b" is in[200, 400) and lands at out[0, 200); "a" is in[0, 200) at out[200, 400).
  std::vector<uint8_t> expected(in.begin() + 200, in.end());
  expected.insert(expected.end(), in.begin(), in.begin() + 200);
  EXPECT_EQ(out, expected);
}

// ---- two-phase writes ------------------------------------------------------------------------

TEST_F(StoreData, TwoPhaseWriteIsInvisibleUntilFinishedWithZero) {
  std::vector<uint8_t> data = Pattern(5000, 14);
  Registered(data);
  const std::vector<uint64_t> gva = store_->BatchAlloc({"k"}, {5000}, ZVO_MEDIA_DRAM, 0);
  ASSERT_EQ(gva.size(), 1u);
  ASSERT_NE(gva[0], 0u);
  EXPECT_EQ(gva[0] % 64, 0u) << "blocks are aligned to at least 64 bytes";
  EXPECT_EQ(store_->IsExist("k"), 0);
  EXPECT_EQ(store_->Get("k").addr, nullptr);
  // Two halves, as batch_copy_layers would send them.
  void* g = reinterpret_cast<void*>(gva[0]);
  EXPECT_EQ(store_->BatchCopy({g, static_cast<uint8_t*>(g) + 2000}, {data.data(), data.data() + 2000},
                              {2000, 3000}, XMEM_BM_COPY_HOST_TO_STORE),
            ZVO_OK);
  EXPECT_EQ(store_->IsExist("k"), 0);
  EXPECT_EQ(store_->BatchWriteFinish({"k"}, {0}), (std::vector<int32_t>{ZVO_OK}));
  EXPECT_EQ(store_->IsExist("k"), 1);
  EXPECT_EQ(GetBytes(*store_, "k"), data);
  const KeyInfo info = store_->GetKeyInfo("k", 0);
  ASSERT_EQ(info.gva_list().size(), 1u);
  EXPECT_EQ(info.gva_list()[0], gva[0]) << "the object stays where it was written";
  // Committed objects are immutable: copies into them are refused, copies out allowed.
  EXPECT_EQ(store_->BatchCopy({g}, {data.data()}, {10}, XMEM_BM_COPY_HOST_TO_STORE), ZVO_EFAULT);
  std::vector<uint8_t> back(5000);
  Registered(back);
  EXPECT_EQ(store_->BatchCopy({g}, {back.data()}, {5000}, XMEM_BM_COPY_STORE_TO_HOST), ZVO_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(store_->BatchWriteFinish({"k"}, {0}), (std::vector<int32_t>{ZVO_ENOENT}));
}

TEST_F(StoreData, FailedTwoPhaseWriteFreesItsSpace) {
  const std::vector<uint64_t> gva = store_->BatchAlloc({"k"}, {1 << 20}, ZVO_MEDIA_DRAM, 0);
  ASSERT_NE(gva[0], 0u);
  EXPECT_EQ(store_->BatchWriteFinish({"k"}, {-5}), (std::vector<int32_t>{ZVO_OK}));
  EXPECT_EQ(store_->IsExist("k"), 0);
  // The freed block is placed again for the next allocation of its size, under a new
  // generation: the old address does not name it.
  const std::vector<uint64_t> again = store_->BatchAlloc({"k2"}, {1 << 20}, ZVO_MEDIA_DRAM, 0);
  ASSERT_NE(again[0], 0u);
  EXPECT_EQ(UnpackAddress(again[0]).offset, UnpackAddress(gva[0]).offset);
  EXPECT_NE(again[0], gva[0]);
}

TEST_F(StoreData, BatchAllocAnswersZeroForKeysItCannotServe) {
  ASSERT_EQ(PutBytes(*store_, "taken", Pattern(10, 1)), ZVO_OK);
  const std::vector<uint64_t> gva = store_->BatchAlloc(
      {"taken", "ok", "ok", "huge", "nosize"}, {10, 10, 10, uint64_t{1} << 40}, ZVO_MEDIA_DRAM, 0);
  ASSERT_EQ(gva.size(), 5u);
  EXPECT_EQ(gva[0], 0u) << "committed key";
  EXPECT_NE(gva[1], 0u);
  EXPECT_EQ(gva[2], 0u) << "the same key twice";
  EXPECT_EQ(gva[3], 0u) << "larger than the segment";
  EXPECT_EQ(gva[4], 0u) << "no size given";
  for (uint16_t media : {uint16_t{ZVO_MEDIA_DEVICE}, uint16_t{2}, uint16_t{65535}}) {
    EXPECT_EQ(store_->BatchAlloc({"x"}, {10}, media, 0), std::vector<uint64_t>{0})
        << "media " << media << " is not a tier of this handle";
  }
}

TEST_F(StoreData, BatchCopyChecksEveryRangeBeforeCopyingAny) {
  std::vector<uint8_t> data = Pattern(256, 15);
  Registered(data);
  const std::vector<uint64_t> gva = store_->BatchAlloc({"a"}, {128}, ZVO_MEDIA_DRAM, 0);
  ASSERT_NE(gva[0], 0u);
  void* g = reinterpret_cast<void*>(gva[0]);
  uint8_t* b = data.data();
  std::vector<uint8_t> unregistered(16);
  struct Case {
    const char* what;
    std::vector<void*> gvas;
    std::vector<void*> buffers;
    std::vector<uint64_t> sizes;
    int32_t direct;
    int32_t expected;
  };
  const Case cases[] = {
      {"past the allocation's size", {g}, {b}, {129}, XMEM_BM_COPY_HOST_TO_STORE, ZVO_EFAULT},
      {"not an allocation", {b}, {b}, {8}, XMEM_BM_COPY_HOST_TO_STORE, ZVO_EFAULT},
      {"caller memory not registered", {g}, {unregistered.data()}, {8},
       XMEM_BM_COPY_HOST_TO_STORE, ZVO_EFAULT},
      {"second range bad", {g, g}, {b, b}, {8, 1000}, XMEM_BM_COPY_HOST_TO_STORE, ZVO_EFAULT},
      {"lists of different lengths", {g, g}, {b}, {8, 8}, XMEM_BM_COPY_HOST_TO_STORE, ZVO_EINVAL},
      {"unknown direction", {g}, {b}, {8}, 4, ZVO_EINVAL},
      {"no copies at all", {}, {}, {}, XMEM_BM_COPY_HOST_TO_STORE, ZVO_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->BatchCopy(c.gvas, c.buffers, c.sizes,
                                static_cast<xmem_bm_copy_type>(c.direct)),
              c.expected)
        << c.what;
  }
  // Nothing was copied by the refused batches: the allocation still holds zeros.
  std::vector<uint8_t> back(128, 0xAA);
  Registered(back);
  ASSERT_EQ(store_->BatchCopy({g}, {back.data()}, {128}, XMEM_BM_COPY_STORE_TO_DEVICE), ZVO_OK);
  EXPECT_EQ(back, std::vector<uint8_t>(128, 0));
}

TEST_F(StoreData, WriteFinishAnswersPerKey) {
  const std::vector<uint64_t> gva = store_->BatchAlloc({"a", "b"}, {10, 10}, ZVO_MEDIA_DRAM, 0);
  ASSERT_NE(gva[0], 0u);
  ASSERT_NE(gva[1], 0u);
  ASSERT_EQ(PutBytes(*store_, "b", Pattern(3, 3)), ZVO_OK) << "a put may take a pending key";
  EXPECT_EQ(store_->BatchWriteFinish({"a", "b", "c"}, {0, 0, 0}),
            (std::vector<int32_t>{ZVO_OK, ZVO_EEXIST, ZVO_ENOENT}));
  EXPECT_EQ(GetBytes(*store_, "b"), Pattern(3, 3));
  EXPECT_EQ(store_->BatchWriteFinish({"x", "y"}, {0}),
            (std::vector<int32_t>{ZVO_ENOENT, ZVO_EINVAL}));
}

// A writer stalls past its allocation's lease; the allocation is reclaimed and its memory goes
// to another writer. The late copy through the old address must reach neither that writer's
// allocation nor the object it becomes.
TEST(TwoPhase, ACopyThroughAReclaimedAllocationsAddressIsRefused) {
  auto store = Open(StoreName(), "4MB");
  constexpr uint64_t kSize = 3 << 20;
  std::vector<uint8_t> late = Pattern(kSize, 1);
  std::vector<uint8_t> fresh = Pattern(kSize, 2);
  ASSERT_EQ(store->RegisterBuffer(Address(late.data()), kSize), ZVO_OK);
  ASSERT_EQ(store->RegisterBuffer(Address(fresh.data()), kSize), ZVO_OK);
  const uint64_t stale = store->BatchAlloc({"a"}, {kSize}, ZVO_MEDIA_DRAM, 1)[0];
  ASSERT_NE(stale, 0u);
  usleep(5000);
  // No room beside the abandoned allocation: it is reclaimed and its memory placed again.
  const uint64_t reused = store->BatchAlloc({"b"}, {kSize}, ZVO_MEDIA_DRAM, 0)[0];
  ASSERT_NE(reused, 0u);
  ASSERT_EQ(UnpackAddress(reused).offset, UnpackAddress(stale).offset);
  ASSERT_EQ(store->BatchCopy({reinterpret_cast<void*>(reused)}, {fresh.data()}, {kSize},
                             XMEM_BM_COPY_HOST_TO_STORE),
            ZVO_OK);
  std::vector<uint8_t> peek(kSize);
  ASSERT_EQ(store->RegisterBuffer(Address(peek.data()), kSize), ZVO_OK);
  for (xmem_bm_copy_type direct : {XMEM_BM_COPY_HOST_TO_STORE, XMEM_BM_COPY_STORE_TO_HOST}) {
    void* buffer = direct == XMEM_BM_COPY_HOST_TO_STORE ? late.data() : peek.data();
    EXPECT_EQ(store->BatchCopy({reinterpret_cast<void*>(stale)}, {buffer}, {kSize}, direct),
              ZVO_EFAULT)
        << direct;
  }
  ASSERT_EQ(store->BatchWriteFinish({"a", "b"}, {0, 0}),
            (std::vector<int32_t>{ZVO_ENOENT, ZVO_OK}));
  EXPECT_EQ(GetBytes(*store, "b"), fresh);
  EXPECT_EQ(store->BatchCopy({reinterpret_cast<void*>(stale)}, {late.data()}, {kSize},
                             XMEM_BM_COPY_HOST_TO_STORE),
            ZVO_EFAULT);
  EXPECT_EQ(GetBytes(*store, "b"), fresh);
}

// Only the service that allocated a key finishes it: another handle's finish, with either
// result, leaves the allocation to its owner.
TEST(TwoPhase, AnotherServiceCannotFinishOrFreeAnAllocation) {
  auto owner = Open(StoreName());
  auto other = Open(StoreName());
  std::vector<uint8_t> bytes = Pattern(5000, 4);
  ASSERT_EQ(owner->RegisterBuffer(Address(bytes.data()), bytes.size()), ZVO_OK);
  const uint64_t gva = owner->BatchAlloc({"k"}, {5000}, ZVO_MEDIA_DRAM, 0)[0];
  ASSERT_NE(gva, 0u);
  EXPECT_EQ(other->BatchWriteFinish({"k"}, {-5}), std::vector<int32_t>{ZVO_ENOENT});
  EXPECT_EQ(other->BatchWriteFinish({"k"}, {0}), std::vector<int32_t>{ZVO_ENOENT});
  EXPECT_EQ(other->IsExist("k"), 0);
  ASSERT_EQ(owner->BatchCopy({reinterpret_cast<void*>(gva)}, {bytes.data()}, {5000},
                             XMEM_BM_COPY_HOST_TO_STORE),
            ZVO_OK);
  EXPECT_EQ(owner->BatchWriteFinish({"k"}, {0}), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(GetBytes(*other, "k"), bytes);
}

// A copy into an allocation races the allocation's finish: the committed object is whatever
// the block held when it was sealed, and no copy changes it afterwards.
TEST(TwoPhase, NoCopyWritesIntoAnObjectAfterItsFinish) {
  auto store = Open(StoreName(), "64MB");
  constexpr uint64_t kSize = 256 << 10;
  std::vector<std::vector<uint8_t>> patterns = {Pattern(kSize, 1), Pattern(kSize, 2)};
  for (auto& pattern : patterns) {
    ASSERT_EQ(store->RegisterBuffer(Address(pattern.data()), kSize), ZVO_OK);
  }
  for (int round = 0; round < 200; ++round) {
    const std::string key = "k" + std::to_string(round);
    const uint64_t gva = store->BatchAlloc({key}, {kSize}, ZVO_MEDIA_DRAM, 0)[0];
    ASSERT_NE(gva, 0u);
    std::atomic<bool> finished{false};
    std::thread copier([&] {
      // Writes alternate patterns until the allocation is sealed.
      for (int i = 0;; ++i) {
        const int32_t copied =
            store->BatchCopy({reinterpret_cast<void*>(gva)}, {patterns[i % 2].data()}, {kSize},
                             XMEM_BM_COPY_HOST_TO_STORE);
        if (copied != ZVO_OK) break;
        if (finished.load() && i > 4) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
    ASSERT_EQ(store->BatchWriteFinish({key}, {0}), std::vector<int32_t>{ZVO_OK});
    finished = true;
    const std::vector<uint8_t> first = GetBytes(*store, key);
    copier.join();
    EXPECT_EQ(GetBytes(*store, key), first) << "round " << round;
  }
}

// ---- key info, existence, removal ------------------------------------------------------------

TEST_F(StoreData, KeyInfoDescribesEveryReplica) {
  ASSERT_EQ(PutBytes(*store_, "k", Pattern(1000, 16)), ZVO_OK);
  uint32_t id = 0;
  ASSERT_EQ(store_->GetLocalServiceId(id), ZVO_OK);
  const KeyInfo info = store_->GetKeyInfo("k", 0);
  EXPECT_EQ(info.size(), 1000u);
  EXPECT_EQ(info.blob_num(), 1u);
  EXPECT_EQ(info.loc_list(), std::vector<int32_t>{static_cast<int32_t>(id)});
  EXPECT_EQ(info.type_list(), std::vector<int32_t>{ZVO_MEDIA_DRAM});
  ASSERT_EQ(info.gva_list().size(), 1u);
  EXPECT_EQ(ReadAt(*store_, info.gva_list()[0], 1000), Pattern(1000, 16));
  const KeyInfo unknown = store_->GetKeyInfo("nope", 0);
  EXPECT_EQ(unknown.to_string(), "loc: type: gva: blobNum:0, size:0");
  const auto infos = store_->BatchGetKeyInfo({"nope", "k"}, 0);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].size(), 0u);
  EXPECT_EQ(infos[1].to_string(), info.to_string());
}

TEST_F(StoreData, RemoveAndIsExist) {
  ASSERT_EQ(PutBytes(*store_, "a", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(PutBytes(*store_, "b", Pattern(10, 2)), ZVO_OK);
  EXPECT_EQ(store_->BatchIsExist({"a", "x", "b"}), (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(store_->Remove("a"), ZVO_OK);
  EXPECT_EQ(store_->Remove("a"), ZVO_ENOENT);
  EXPECT_EQ(store_->BatchRemove({"b", "x"}), (std::vector<int32_t>{ZVO_OK, ZVO_ENOENT}));
  EXPECT_EQ(store_->BatchIsExist({"a", "b"}), (std::vector<int32_t>{0, 0}));
  // A removed key can be written again.
  EXPECT_EQ(PutBytes(*store_, "a", Pattern(20, 3)), ZVO_OK);
  EXPECT_EQ(GetBytes(*store_, "a"), Pattern(20, 3));
}

// ---- leases --------------------------------------------------------------------------------

TEST_F(StoreData, LeasedObjectsCannotBeRemovedUntilTheLeaseGoes) {
  ASSERT_EQ(PutBytes(*store_, "a", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(PutBytes(*store_, "b", Pattern(10, 2)), ZVO_OK);
  EXPECT_EQ(store_->BatchAddLease({"a", "x"}, 60000), (std::vector<int32_t>{ZVO_OK, ZVO_ENOENT}));
  EXPECT_EQ(store_->Remove("a"), ZVO_EBUSY);
  EXPECT_EQ(store_->RemoveAll(), ZVO_EBUSY) << "a leased object stays";
  EXPECT_EQ(store_->BatchIsExist({"a", "b"}), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(store_->BatchRemoveLease({"a", "x"}), ZVO_ENOENT) << "x has no object";
  EXPECT_EQ(store_->Remove("a"), ZVO_OK);
  EXPECT_EQ(store_->RemoveAll(), ZVO_OK);
}

TEST_F(StoreData, LeasesExpire) {
  ASSERT_EQ(PutBytes(*store_, "a", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(store_->BatchAddLease({"a"}, 1), std::vector<int32_t>{ZVO_OK});
  // A 1 ms lease is over once 1 ms has passed; poll instead of assuming a time.
  int32_t removed = ZVO_EBUSY;
  for (int i = 0; i < 1000 && removed == ZVO_EBUSY; ++i) {
    removed = store_->Remove("a");
    if (removed == ZVO_EBUSY) usleep(1000);
  }
  EXPECT_EQ(removed, ZVO_OK);
}

TEST_F(StoreData, ALeaseOfZeroTakesTheStoreDefault) {
  ASSERT_EQ(PutBytes(*store_, "a", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(store_->BatchAddLease({"a"}, 0), std::vector<int32_t>{ZVO_OK});
  EXPECT_EQ(store_->Remove("a"), ZVO_EBUSY) << "the default lease is seconds long, not 0";
}

TEST_F(StoreData, AShorterLeaseDoesNotCutALongerOne) {
  ASSERT_EQ(PutBytes(*store_, "a", Pattern(10, 1)), ZVO_OK);
  ASSERT_EQ(store_->BatchAddLease({"a"}, 60000), std::vector<int32_t>{ZVO_OK});
  ASSERT_EQ(store_->BatchAddLease({"a"}, 1), std::vector<int32_t>{ZVO_OK});
  usleep(5000);
  EXPECT_EQ(store_->Remove("a"), ZVO_EBUSY);
}

// ---- replication -----------------------------------------------------------------------------

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      handles_.push_back(Open(StoreName()));
      uint32_t id = 0;
      ASSERT_EQ(handles_.back()->GetLocalServiceId(id), ZVO_OK);
      ids_.push_back(static_cast<int32_t>(id));
    }
  }
  ReplicateConfig Policy(uint16_t replicas, std::vector<int32_t> preferred = {}) {
    ReplicateConfig config;
    config.replicaNum = replicas;
    config.preferredLocalServiceIDs = std::move(preferred);
    return config;
  }
  std::vector<std::unique_ptr<ZelvoStore>> handles_;
  std::vector<int32_t> ids_;
};

TEST_F(Replication, ServiceIdsAreSmallAndDistinct) {
  std::vector<int32_t> sorted = ids_;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(Replication, ReplicasLandOnDistinctServicesLocalFirst) {
  ZelvoStore& writer = *handles_[1];
  ASSERT_EQ(PutBytes(writer, "k", Pattern(4000, 1), Policy(3)), ZVO_OK);
  const KeyInfo info = handles_[0]->GetKeyInfo("k", 0);
  EXPECT_EQ(info.blob_num(), 3u);
  ASSERT_EQ(info.loc_list().size(), 3u);
  EXPECT_EQ(info.loc_list()[0], ids_[1]) << "the writer's own service first";
  std::vector<int32_t> locations = info.loc_list();
  std::sort(locations.begin(), locations.end());
  EXPECT_EQ(locations, (std::vector<int32_t>{0, 1, 2}));
  for (uint64_t gva : info.gva_list()) {
    EXPECT_EQ(ReadAt(*handles_[0], gva, 4000), Pattern(4000, 1));
  }
}

TEST_F(Replication, PolicyErrors) {
  struct Case {
    const char* what;
    ReplicateConfig policy;
    int32_t expected;
  };
  const Case cases[] = {
      {"no replicas", Policy(0), ZVO_EINVAL},
      {"more replicas than services", Policy(4), ZVO_ENODEV},
      {"an unknown preferred id", Policy(1, {77}), ZVO_ENODEV},
      {"a negative preferred id", Policy(1, {-1}), ZVO_ENODEV},
      {"a repeated preferred id", Policy(2, {ids_[0], ids_[0]}), ZVO_EINVAL},
      {"fewer ids than replicas", Policy(2, {ids_[0]}), ZVO_EINVAL},
      {"more ids than replicas", Policy(1, {ids_[0], ids_[1]}), ZVO_EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PutBytes(*handles_[0], "k", Pattern(10, 1), c.policy), c.expected) << c.what;
    EXPECT_EQ(handles_[0]->IsExist("k"), 0) << c.what << ": no silent shortfall";
  }
}

TEST_F(Replication, PreferredIdsPlaceReplicasInTheirOrder) {
  ASSERT_EQ(PutBytes(*handles_[0], "k", Pattern(10, 1), Policy(2, {ids_[2], ids_[1]})), ZVO_OK);
  EXPECT_EQ(handles_[0]->GetKeyInfo("k", 0).loc_list(), (std::vector<int32_t>{ids_[2], ids_[1]}));
}

TEST_F(Replication, ClosingAServiceKeepsReplicasElsewhereAndDropsSoleCopies) {
  ASSERT_EQ(PutBytes(*handles_[0], "both", Pattern(100, 1), Policy(2, {ids_[0], ids_[1]})),
            ZVO_OK);
  ASSERT_EQ(PutBytes(*handles_[0], "only0", Pattern(100, 2), Policy(1, {ids_[0]})), ZVO_OK);
  ASSERT_EQ(PutBytes(*handles_[0], "only2", Pattern(100, 3), Policy(1, {ids_[2]})), ZVO_OK);
  ASSERT_EQ(handles_[0]->Close(), ZVO_OK);
  ZelvoStore& reader = *handles_[1];
  EXPECT_EQ(reader.BatchIsExist({"both", "only0", "only2"}), (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(reader.GetKeyInfo("both", 0).loc_list(), std::vector<int32_t>{ids_[1]});
  EXPECT_EQ(GetBytes(reader, "both"), Pattern(100, 1));
  // The closed service's id is not given again: logs and metric labels name one service each.
  auto again = Open(StoreName());
  uint32_t id = 99;
  ASSERT_EQ(again->GetLocalServiceId(id), ZVO_OK);
  EXPECT_EQ(static_cast<int32_t>(id), 3) << "the next id after the three joins";
}

TEST_F(Replication, HandlesOfOtherStoresSeeNothing) {
  ASSERT_EQ(PutBytes(*handles_[0], "k", Pattern(10, 1)), ZVO_OK);
  auto other = Open(StoreName("-other"));
  EXPECT_EQ(other->IsExist("k"), 0);
  uint32_t id = 99;
  ASSERT_EQ(other->GetLocalServiceId(id), ZVO_OK);
  EXPECT_EQ(id, 0u) << "ids are per store";
}

}  // namespace
}  // namespace zvo_test
