// meta_rpc_fuzz.h: one fuzz input against the meta service's request handlers.
//
// An input is a handler selector byte, a caller selector byte and the bytes of that handler's
// request message. The bytes are decoded as the request type; what decodes is handed to the
// handler on behalf of a joined client, of a second joined client, of a caller without a token
// or of one with a bogus token. The handlers run against one meta of the process, set up on
// first use with two clients that own a small shared-memory segment each; a client that left is
// replaced before the next input. Segment offers whose path is "@" get a fresh shared-memory
// file of the offered size made for them (so a join can succeed), which is removed again after.
//
// Used by the libFuzzer target fuzz_meta_rpc and by the deterministic smoke run in the tests.
#ifndef ZVO_STORE_FUZZ_META_RPC_FUZZ_H
#define ZVO_STORE_FUZZ_META_RPC_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvo_fuzz {

// Runs one input; always 0.
int RunMetaRpcInput(const uint8_t* data, size_t size);

// A few well-formed inputs, one or more per handler: the seed corpus.
std::vector<std::string> MetaRpcSeeds();

// Removes the shared-memory files of the process's fixture (for a clean exit).
void ResetMetaRpcFixture();

}  // namespace zvo_fuzz

#endif  // ZVO_STORE_FUZZ_META_RPC_FUZZ_H
