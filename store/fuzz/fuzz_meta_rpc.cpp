// fuzz_meta_rpc.cpp: libFuzzer target over the meta service's request handlers (see
// meta_rpc_fuzz.h for the input format).
#include <cstddef>
#include <cstdint>

#include "meta_rpc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zvo_fuzz::RunMetaRpcInput(data, size);
}
