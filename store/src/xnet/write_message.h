// write_message.h: the writes (and runs of reads) one transport sends another's owner, as the
// owner reads them.
//
// A write is an active message whose 40-byte header names the writer's session serial first, the
// write's id at the writer fourth and the epoch of the owner's memory it is meant for last (the
// owner lands no write of another epoch than its current one). A single write's header names the
// target address and the length between; a run's header names how many ranges its table holds and the message's whole
// length, and its bytes start with that table (Landing records), the ranges' bytes back to back
// after it. A run of reads is a message of the same header layout (serial, ranges, how many of
// them come before the rest, id, epoch) whose bytes are its table alone; the owner answers it with the
// ranges' bytes. The bytes come from a peer: nothing in them is trusted until ReadLandings (or
// ReadRunTable) checked that they add up.
#ifndef ZVO_STORE_XNET_WRITE_MESSAGE_H
#define ZVO_STORE_XNET_WRITE_MESSAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::zvo::engine::xnet {

// Active message ids: a write, the owner's answer to it, a run of writes, a run of reads and the
// owner's answer to it (a WriteAnswer header, the ranges' bytes back to back after it).
inline constexpr unsigned kWriteMessage = 1;
inline constexpr unsigned kWriteAnswer = 2;
inline constexpr unsigned kWriteRunMessage = 3;
inline constexpr unsigned kReadRunMessage = 4;
inline constexpr unsigned kReadAnswer = 5;

// Every message's header, as it travels: five words, laid out as one of the structs below.
using MessageHeader = std::array<uint64_t, 5>;
// A write's header: the writer's serial, the target address in the owner's memory, the length,
// the write's id at the writer and the epoch of the owner's memory it is meant for.
struct WriteHeader {
  uint64_t serial;
  uint64_t address;
  uint64_t length;
  uint64_t id;
  uint64_t epoch;
};
static_assert(sizeof(WriteHeader) == sizeof(MessageHeader));
// A run's header: the writer's serial, how many ranges its table names, the message's length
// (table included), its id at the writer and the epoch of the owner's memory.
struct RunHeader {
  uint64_t serial;
  uint64_t landings;
  uint64_t length;
  uint64_t id;
  uint64_t epoch;
};
static_assert(sizeof(RunHeader) == sizeof(MessageHeader));
// A run of reads' header: the reader's serial, how many ranges its table names, how many of
// them the owner reads before the others (the rest only after every byte of those was read), its
// id at the reader and the epoch of the owner's memory (reads are not refused for it: a stamp
// read back tells a stale read).
struct ReadRunHeader {
  uint64_t serial;
  uint64_t ranges;
  uint64_t first;
  uint64_t id;
  uint64_t epoch;
};
static_assert(sizeof(ReadRunHeader) == sizeof(MessageHeader));
// One range of a write (or of a run of reads): `length` bytes at `address` of the owner's memory.
struct Landing {
  uint64_t address;
  uint64_t length;
};

// What a write message of kind `message` (kWriteMessage or kWriteRunMessage), with `header` and
// `length` bytes at `data`, asks to land: its ranges in `landings`, and in `bytes` where their
// bytes start (past a run's table). ZVO_OK, or ZVO_EINVAL for a message that does not add up: a
// length other than its header's, a run of no ranges or of more than `max_landings`, a table
// longer than the message, or ranges whose lengths do not sum to the bytes after the table.
// Whether the ranges lie in memory the owner exposed is the owner's check, after this one.
int32_t ReadLandings(unsigned message, const MessageHeader& header, const uint8_t* data,
                     size_t length, size_t max_landings, std::vector<Landing>* landings,
                     const uint8_t** bytes);

// What a run of reads (`header` and its table of `length` bytes at `data`) asks for: its ranges
// in `ranges` and their bytes in all in `total`. ZVO_OK, or ZVO_EINVAL for a message that does
// not add up: a table of no ranges, of more than `max_ranges` or of another length than the
// header says, more ranges read first than the table holds, or ranges of more than `max_bytes`
// in all. Whether the ranges lie in memory the owner exposed is the owner's check, after this.
int32_t ReadRunTable(const MessageHeader& header, const uint8_t* data, size_t length,
                     size_t max_ranges, uint64_t max_bytes, std::vector<Landing>* ranges,
                     uint64_t* total);

}  // namespace qor::zvo::engine::xnet

#endif  // ZVO_STORE_XNET_WRITE_MESSAGE_H
