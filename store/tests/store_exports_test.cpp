// store_exports_test.cpp: the shipped shared library, used through the interface header only:
// a round trip works, g_tracer is reachable, and the engine's internals are not exported.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zvo/zelvo_store.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(SharedLibrary, RoundTripThroughTheInterface) {
  qor::zvo::ZelvoStore store;
  local_config config = create_default_local_config();
  std::strcpy(config.meta_service_url, "local://exports-test");
  std::strcpy(config.dram_size, "8MB");
  ASSERT_EQ(store.Setup(config), ZVO_OK);
  ASSERT_EQ(store.Init(0, true), ZVO_OK);
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  zvo_buffer buffer;
  buffer.addr = bytes.data();
  buffer.len = bytes.size();
  ASSERT_EQ(store.Put("k", buffer, qor::zvo::ReplicateConfig()), ZVO_OK);
  zvo_buffer got = store.Get("k");
  ASSERT_EQ(got.len, bytes.size());
  EXPECT_EQ(std::memcmp(got.addr, bytes.data(), bytes.size()), 0);
  delete[] static_cast<uint8_t*>(got.addr);
  EXPECT_EQ(store.Close(), ZVO_OK);
}

TEST(SharedLibrary, ExportsTheInterfaceOnly) {
  struct Case {
    const char* symbol;
    bool exported;
  };
  const Case cases[] = {
      {"g_tracer", true},
      {"_Z27create_default_local_configv", true},
      {"_ZN3qor3zvo10ZelvoStoreC1Ev", true},
      {"_ZN3qor3zvo21ZvoMetaServiceProcess13MainForPythonEv", true},
      {"_ZTIN3qor3zvo10ZelvoStoreE", true},
      {"_ZN3qor3zvo6engine12MetaRegistry3GetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
       false},
      {"_ZN3qor3zvo6engine9ParseSizeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPmPS7_",
       false},
  };
  void* library = dlopen("libzelvo_store.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the test links the shared library";
  for (const Case& c : cases) {
    EXPECT_EQ(dlsym(library, c.symbol) != nullptr, c.exported) << c.symbol;
  }
  dlclose(library);
}

TEST(SharedLibrary, TracerIsOffWithTheEnginesHooks) {
  EXPECT_FALSE(g_tracer.enabled.load());
  ASSERT_NE(g_tracer.begin, nullptr);
  ASSERT_NE(g_tracer.record, nullptr);
  ASSERT_NE(g_tracer.clock, nullptr);
  const uint64_t first = g_tracer.clock();
  g_tracer.begin(1, "exports");
  g_tracer.record(1, 5, 0);
  EXPECT_GE(g_tracer.clock(), first) << "a steady clock";
}

}  // namespace
