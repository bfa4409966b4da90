// probe_api.h: the C interface through which contract tests drive the recording stand-in
// (loaded with ctypes). Operation names are the store's own (Put, BatchGetIntoLayers, ...), plus
// "MetaSetup" and "MainForPython" for the meta service process.
//
// Scripts last until zvo_probe_reset(). An operation without a script answers 0, or one 0 (one
// empty KeyInfo, one absent block) per key.
#ifndef ZVO_PROBE_API_H
#define ZVO_PROBE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets calls, scripts, counters and gates (blocked calls are let go); tracing off.
void zvo_probe_reset(void);
// The call log as JSON lines (format in probe_state.h). The text stays valid until the next call.
const char* zvo_probe_calls(void);
// The member layout of a record ("local_config" or "meta_config") as a JSON list of
// {"name","offset","size","kind"} with kind one of text, bool, u16, u32, u64, i32.
const char* zvo_probe_layout(const char* record);

void zvo_probe_script_status(const char* op, int32_t status);
void zvo_probe_script_i32s(const char* op, const int32_t* values, size_t count);
void zvo_probe_script_u64s(const char* op, const uint64_t* values, size_t count);
// Appends one KeyInfo to the answer of GetKeyInfo (first one used) or BatchGetKeyInfo.
void zvo_probe_script_key_info(const char* op, uint64_t size, uint32_t blob_num,
                               const int32_t* loc, size_t loc_count, const int32_t* type,
                               size_t type_count, const uint64_t* gva, size_t gva_count);
// Appends one block to the answer of Get (first one used) or GetBatch. present == 0 gives a
// descriptor without address. A present block holds `data` (data_len bytes) in a fresh new[]
// allocation and its descriptor claims `claimed_len` bytes.
void zvo_probe_script_block(const char* op, int present, const char* data, size_t data_len,
                            uint64_t claimed_len);
// Empties the answer list of op (so a batch answers with no elements at all).
void zvo_probe_script_empty(const char* op);
// Whether GetLocalServiceId writes its output, and what.
void zvo_probe_script_service_id(int write, uint32_t id);
// kind: invalid_argument, domain_error, length_error, out_of_range, range_error,
// overflow_error, bad_alloc, runtime_error, logic_error; anything else throws a non-standard
// object. The call is recorded before it throws.
void zvo_probe_throw(const char* op, const char* kind, const char* message);

// Calls of op record themselves and then wait until released (at most 20 s; a call that gives
// up records "GateTimedOut" with {"op"}).
void zvo_probe_block(const char* op);
// 1 once a call of op has entered since the last reset, 0 after timeout_ms without one.
int zvo_probe_wait_entered(const char* op, int timeout_ms);
void zvo_probe_release(const char* op);

void zvo_probe_handle_counts(uint64_t* constructed, uint64_t* destroyed);
void zvo_probe_tracer(int enabled);
// Blocks handed out by Get/GetBatch, and how many of them were given back to delete[].
void zvo_probe_blocks(uint64_t* handed, uint64_t* freed);

#ifdef __cplusplus
}
#endif

#endif  // ZVO_PROBE_API_H
