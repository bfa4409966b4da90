// test_support.h: small helpers shared by the store suites: configuration records, handles on a
// store of the test's own, and byte patterns that tell objects apart.
#ifndef ZVO_STORE_TESTS_TEST_SUPPORT_H
#define ZVO_STORE_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <zvo/zelvo_store.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "segment_memory.h"

namespace zvo_test {

using qor::zvo::KeyInfo;
using qor::zvo::ReplicateConfig;
using qor::zvo::ZelvoStore;

template <size_t N>
void SetText(char (&member)[N], const std::string& text) {
  std::memset(member, 0, N);
  std::memcpy(member, text.data(), std::min(text.size(), N - 1));
}

// Sealed shared memory of `bytes` made by this process, as a client of this host brings a
// segment to a meta service (its path() names it for the service).
inline std::shared_ptr<qor::zvo::engine::SegmentMemory> SealedSegment(uint64_t bytes) {
  std::string why;
  auto memory = qor::zvo::engine::SegmentMemory::CreateSealed(
      "zelvo-test", bytes, qor::zvo::engine::SegmentMemory::Sharing::kReadWrite, &why);
  EXPECT_TRUE(memory) << why;
  return memory;
}

// A store name no other test uses: handles of one test share it, other tests do not see it.
inline std::string StoreName(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return "local://" + name + suffix;
}

inline local_config Config(const std::string& url, const std::string& dram = "16MB",
                           const std::string& hbm = "0") {
  local_config config = create_default_local_config();
  SetText(config.meta_service_url, url);
  SetText(config.dram_size, dram);
  SetText(config.hbm_size, hbm);
  return config;
}

// A running handle on `url`; fails the test when Setup or Init do not answer 0.
inline std::unique_ptr<ZelvoStore> Open(const std::string& url, const std::string& dram = "16MB",
                                        const std::string& hbm = "0") {
  auto store = std::make_unique<ZelvoStore>();
  EXPECT_EQ(store->Setup(Config(url, dram, hbm)), ZVO_OK);
  EXPECT_EQ(store->Init(0, true), ZVO_OK);
  return store;
}

// Bytes derived from a seed: objects written from different seeds differ everywhere.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<uint8_t>(x);
  }
  return bytes;
}

inline zvo_buffer BufferOf(const std::vector<uint8_t>& bytes) {
  zvo_buffer buffer;
  buffer.addr = const_cast<uint8_t*>(bytes.data());
  buffer.len = bytes.size();
  return buffer;
}

inline int32_t PutBytes(ZelvoStore& store, const std::string& key,
                        const std::vector<uint8_t>& bytes,
                        const ReplicateConfig& config = ReplicateConfig()) {
  return store.Put(key, BufferOf(bytes), config);
}

// The object's bytes through Get (the block is freed here); empty when absent.
inline std::vector<uint8_t> GetBytes(ZelvoStore& store, const std::string& key) {
  zvo_buffer buffer = store.Get(key);
  if (buffer.addr == nullptr) return {};
  const auto* data = static_cast<const uint8_t*>(buffer.addr);
  std::vector<uint8_t> bytes(data, data + buffer.len);
  delete[] data;
  return bytes;
}

inline uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

// `size` bytes at the store's global address `gva`, read through a two-phase copy into a buffer
// registered for the purpose; empty when the copy fails.
inline std::vector<uint8_t> ReadAt(ZelvoStore& store, uint64_t gva, size_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(store.RegisterBuffer(Address(bytes.data()), size), ZVO_OK);
  const int32_t copied = store.BatchCopy({reinterpret_cast<void*>(gva)}, {bytes.data()}, {size},
                                         XMEM_BM_COPY_STORE_TO_HOST);
  EXPECT_EQ(store.UnRegisterBuffer(Address(bytes.data()), size), ZVO_OK);
  if (copied != ZVO_OK) return {};
  return bytes;
}

}  // namespace zvo_test

#endif  // ZVO_STORE_TESTS_TEST_SUPPORT_H
