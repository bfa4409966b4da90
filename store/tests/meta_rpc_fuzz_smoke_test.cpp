// meta_rpc_fuzz_smoke_test.cpp: a fixed-seed, fixed-count run of the meta service's fuzz input
// (see store/fuzz/meta_rpc_fuzz.h) under the suites' sanitizers: the seed requests and
// deterministic mutations of them (bit flips, byte overwrites, cuts, splices, varint-sized
// runs of 0xff) through every handler. A crash or an out-of-range access fails the run; every
// answer in between is the handlers' business (the hostile-request table checks the answers).
//
// ZVO_WRITE_META_RPC_SEEDS=DIR writes the seed corpus of the libFuzzer target to DIR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/meta_rpc_fuzz.h"

namespace zvo_test {
namespace {

constexpr int kMutations = 20000;

std::string Mutate(const std::vector<std::string>& seeds, std::mt19937_64& random) {
  std::string input = seeds[random() % seeds.size()];
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int step = 0; step < steps; ++step) {
    const size_t at = input.empty() ? 0 : random() % input.size();
    switch (random() % 6) {
      case 0:  // a bit flip
        if (!input.empty()) input[at] = static_cast<char>(input[at] ^ (1 << (random() % 8)));
        break;
      case 1:  // a byte overwritten
        if (!input.empty()) input[at] = static_cast<char>(random());
        break;
      case 2:  // cut short
        input.resize(at);
        break;
      case 3: {  // a piece of another seed spliced in
        const std::string& other = seeds[random() % seeds.size()];
        const size_t from = random() % (other.size() + 1);
        input.insert(at, other.substr(from, random() % 16));
        break;
      }
      case 4:  // a run of 0xff: huge varints, lengths past the end
        input.insert(at, std::string(1 + random() % 10, '\xff'));
        break;
      default:  // another handler or caller
        if (input.size() >= 2) input[random() % 2] = static_cast<char>(random());
        break;
    }
  }
  return input;
}

TEST(MetaRpcFuzzSmoke, SeedsAndMutationsRunThroughEveryHandler) {
  const std::vector<std::string> seeds = zvo_fuzz::MetaRpcSeeds();
  ASSERT_GE(seeds.size(), 17u);
  if (const char* dir = std::getenv("ZVO_WRITE_META_RPC_SEEDS")) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream(std::string(dir) + "/seed-" + std::to_string(i), std::ios::binary)
          << seeds[i];
    }
  }
  for (const std::string& seed : seeds) {
    zvo_fuzz::RunMetaRpcInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
  std::mt19937_64 random(20261216);
  for (int i = 0; i < kMutations; ++i) {
    const std::string input = Mutate(seeds, random);
    zvo_fuzz::RunMetaRpcInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  zvo_fuzz::ResetMetaRpcFixture();
}

}  // namespace
}  // namespace zvo_test
