// One-sided transfers between two transports of this process over the loopback device: what
// a client on another host does with a segment, without the meta service around it.
#include <gtest/gtest.h>
#include <zvo/zelvo_store.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "rpc/stamp_mirror.h"
#include "xnet/transport.h"
#include "xnet/write_message.h"

namespace zvo_test {
namespace {

using qor::zvo::engine::StampMirror;
using qor::zvo::engine::xnet::ExposedMemory;
using qor::zvo::engine::xnet::MessageHeader;
using qor::zvo::engine::xnet::ParseXnetUrl;
using qor::zvo::engine::xnet::RemoteRegion;
using qor::zvo::engine::xnet::Transfers;
using qor::zvo::engine::xnet::Transport;
using qor::zvo::engine::xnet::TransportOptions;

struct UrlCase {
  const char* url;
  bool ok;
  const char* device;  // when ok
  uint16_t port;
};

TEST(XnetUrl, NamesADeviceOfThisHostAndAPort) {
  const UrlCase cases[] = {
      {"", true, "", 0},
      {"tcp://127.0.0.1:0", true, "lo", 0},
      {"127.0.0.1:7000", true, "lo", 7000},
      {"lo", true, "lo", 0},
      {"tcp://192.0.2.77:0", false, "", 0},    // no device holds it
      {"tcp://127.0.0.1:70000", false, "", 0},  // not a port
      {"tcp://127.0.0.1:-1", false, "", 0},
      {"tcp://127.0.0.1:", false, "", 0},
      {"tcp://lo", false, "", 0},              // a scheme needs an address
      {"lo;reboot", false, "", 0},
      {"zvo-no-such-device0", false, "", 0},
  };
  for (const UrlCase& c : cases) {
    TransportOptions options;
    std::string why;
    EXPECT_EQ(ParseXnetUrl(c.url, &options, &why), c.ok) << c.url << ": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(options.device, c.device) << c.url;
    EXPECT_EQ(options.port, c.port) << c.url;
  }
}

TEST(XnetTransport, RefusesProtocolsThatStayOnOneHost) {
  TransportOptions options;
  options.protocol = "host_shm";
  std::string why;
  EXPECT_EQ(Transport::Open(options, &why), nullptr);
  EXPECT_NE(why.find("host_shm"), std::string::npos) << why;
}

TEST(XnetTransport, ListensOnThePortItIsGiven) {
  // A port free now, taken by the transport's TCP listener once it is open.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  TransportOptions options;
  std::string why;
  ASSERT_TRUE(ParseXnetUrl("tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), &options,
                           &why))
      << why;
  std::shared_ptr<Transport> transport = Transport::Open(options, &why);
  ASSERT_TRUE(transport) << why;
  const int again = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(again, 0);
  EXPECT_NE(bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(again);
}

constexpr uint64_t kBytes = 4 << 20;
constexpr uint32_t kTimeoutMs = 5000;

std::shared_ptr<Transport> OpenOnLoopback() {
  TransportOptions options;
  options.device = "lo";
  std::string why;
  std::shared_ptr<Transport> transport = Transport::Open(options, &why);
  EXPECT_TRUE(transport) << why;
  return transport;
}

// A host with memory it exposes, and another that attached it.
struct TwoHosts {
  std::shared_ptr<Transport> owner = OpenOnLoopback();
  std::shared_ptr<Transport> reader = OpenOnLoopback();
  std::vector<uint8_t> memory = std::vector<uint8_t>(kBytes, 0);
  std::shared_ptr<ExposedMemory> exposed;
  std::shared_ptr<RemoteRegion> region;

  TwoHosts() {
    std::string why;
    exposed = owner->Expose(memory.data(), memory.size(), &why);
    EXPECT_TRUE(exposed) << why;
    region = reader->Attach(owner->address(), exposed->base(), memory.size(), exposed->key(), &why);
    EXPECT_TRUE(region) << why;
  }
};

TEST(XnetTransport, BatchedPutsAndGetsMoveTheBytes) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  // Pieces of odd sizes at odd offsets, written in one batch and read back in another.
  std::vector<uint8_t> source(kBytes / 2);
  std::iota(source.begin(), source.end(), uint8_t{7});
  Transfers writes(hosts.reader, kTimeoutMs);
  writes.Put(hosts.region, 1, source.data(), 1000);
  writes.Put(hosts.region, 4096 + 3, source.data() + 1000, source.size() - 1000);
  ASSERT_EQ(writes.Wait(), ZVO_OK);
  // Wait answered after the puts reached the memory: the owner sees them now.
  EXPECT_EQ(std::memcmp(hosts.memory.data() + 1, source.data(), 1000), 0);
  EXPECT_EQ(std::memcmp(hosts.memory.data() + 4096 + 3, source.data() + 1000, source.size() - 1000),
            0);
  EXPECT_EQ(hosts.memory[0], 0);

  std::vector<uint8_t> back(source.size(), 0);
  Transfers reads(hosts.reader, kTimeoutMs);
  reads.Get(hosts.region, 1, back.data(), 1000);
  reads.Get(hosts.region, 4096 + 3, back.data() + 1000, back.size() - 1000);
  ASSERT_EQ(reads.Wait(), ZVO_OK);
  EXPECT_EQ(back, source);
  // The batch serves again after a Wait.
  uint8_t first = 0xff;
  reads.Get(hosts.region, 0, &first, 1);
  EXPECT_EQ(reads.Wait(), ZVO_OK);
  EXPECT_EQ(first, 0);
}

TEST(XnetTransport, ARangeOutsideTheRegionFailsTheBatchAndTouchesNothing) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  uint8_t buffer[16] = {1};
  Transfers batch(hosts.reader, kTimeoutMs);
  batch.Get(hosts.region, kBytes - 8, buffer, 16);
  EXPECT_EQ(batch.Wait(), ZVO_EINVAL);
  batch.Put(hosts.region, UINT64_MAX - 4, buffer, 16);
  EXPECT_EQ(batch.Wait(), ZVO_EINVAL);
  EXPECT_EQ(buffer[0], 1);
  // The region still serves.
  batch.Get(hosts.region, 0, buffer, 16);
  EXPECT_EQ(batch.Wait(), ZVO_OK);
  EXPECT_EQ(buffer[0], 0);
}

// The meta's stamp writes to a segment of another host (rpc/stamp_mirror.h), through the same
// loopback hosts: the reader plays the meta.
class StampMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hosts.region); }

  TwoHosts hosts;
  StampMirror mirror;
  const std::shared_ptr<const StampMirror::Target> target =
      std::make_shared<const StampMirror::Target>(StampMirror::Target{hosts.reader, hosts.region});
};

uint64_t WordAt(const TwoHosts& hosts, uint64_t offset) {
  uint64_t word = 0;
  std::memcpy(&word, hosts.memory.data() + offset, sizeof word);
  return word;
}

TEST_F(StampMirrorTest, ASettleLandsEveryRecordedWriteTheLastOfEachRangeWinning) {
  EXPECT_TRUE(mirror.Settle(kTimeoutMs).empty());
  EXPECT_EQ(mirror.rounds(), 0u);  // nothing recorded: no round
  // A stamp's fields and key, then its word; many writes to one word, a clear among them.
  const std::string fields(120, 'f');
  mirror.Record(target, 72, fields.data(), fields.size(), /*commits=*/false);
  for (uint64_t value = 1; value <= 200; ++value) {
    mirror.Record(target, 64, &value, sizeof value, /*commits=*/true);
  }
  const uint64_t zero = 0;
  mirror.Record(target, 64, &zero, sizeof zero, true);
  const uint64_t last = 12345;
  mirror.Record(target, 64, &last, sizeof last, true);
  EXPECT_EQ(WordAt(hosts, 64), 0u);  // recorded, not sent
  EXPECT_TRUE(mirror.Settle(kTimeoutMs).empty());
  EXPECT_EQ(WordAt(hosts, 64), last);
  EXPECT_EQ(std::memcmp(hosts.memory.data() + 72, fields.data(), fields.size()), 0);
  EXPECT_EQ(mirror.rounds(), 1u);
  EXPECT_TRUE(mirror.Settle(kTimeoutMs).empty());
  EXPECT_EQ(mirror.rounds(), 1u);  // nothing recorded since: no round
}

TEST_F(StampMirrorTest, MoreWritesThanOneMessageTakesAllLand) {
  // Fields and a word per block, three times as many pieces as one message takes in all: the
  // messages are cut between blocks, never between a block's word and its fields.
  const size_t blocks = Transfers::kMaxRunPieces * 3 / 2;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t at = b * 128;
    const uint64_t fields = ~b;
    const uint64_t word = b + 1;
    mirror.Record(target, at + 8, &fields, sizeof fields, false);
    mirror.Record(target, at, &word, sizeof word, true);
  }
  EXPECT_TRUE(mirror.Settle(kTimeoutMs).empty());
  for (uint64_t b = 0; b < blocks; ++b) {
    ASSERT_EQ(WordAt(hosts, b * 128), b + 1) << b;
    ASSERT_EQ(WordAt(hosts, b * 128 + 8), ~b) << b;
  }
}

TEST_F(StampMirrorTest, EachOfManyConcurrentSettlesReturnsWithItsWritesLanded) {
  constexpr int kThreads = 4;
  constexpr uint64_t kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> unseen(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t n = 1; n <= kRounds; ++n) {
        const uint64_t at = static_cast<uint64_t>(t) * 4096;
        mirror.Record(target, at, &n, sizeof n, true);
        if (!mirror.Settle(kTimeoutMs).empty()) ++unseen[t];
        // Another thread's round may have carried it: either way it is there now.
        if (WordAt(hosts, at) != n) ++unseen[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(unseen[t], 0) << t;
  EXPECT_LE(mirror.rounds(), kThreads * kRounds);
}

TEST_F(StampMirrorTest, AnOwnerThatJoinedAgainLandsNothingOfItsEarlierSession) {
  // The stamps of a session's segment go through a region of that session's epoch; once the
  // owner's segments have another (it joined again), a round still meant for the earlier one
  // fails and lands nothing, while one through a region of the new epoch lands.
  const uint64_t earlier = 0x5eed0001, later = 0x5eed0002;
  auto session = [&](uint64_t epoch) {
    std::string why;
    auto region = hosts.reader->Attach(hosts.owner->address(), hosts.exposed->base(),
                                       hosts.memory.size(), hosts.exposed->key(), &why, epoch);
    EXPECT_TRUE(region) << why;
    return std::make_shared<const StampMirror::Target>(StampMirror::Target{hosts.reader, region});
  };
  hosts.owner->set_segment_epoch(earlier);
  const auto old_session = session(earlier);
  const uint64_t first = 1, stale = 2, fresh = 3;
  mirror.Record(old_session, 64, &first, sizeof first, true);
  ASSERT_TRUE(mirror.Settle(kTimeoutMs).empty());
  ASSERT_EQ(WordAt(hosts, 64), first);
  hosts.owner->set_segment_epoch(later);
  mirror.Record(old_session, 64, &stale, sizeof stale, true);
  const auto failed = mirror.Settle(kTimeoutMs);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get(), old_session.get());
  EXPECT_EQ(WordAt(hosts, 64), first);
  mirror.Forget(old_session.get());
  const auto new_session = session(later);
  mirror.Record(new_session, 64, &fresh, sizeof fresh, true);
  EXPECT_TRUE(mirror.Settle(kTimeoutMs).empty());
  EXPECT_EQ(WordAt(hosts, 64), fresh);
}

TEST_F(StampMirrorTest, AnOwnerThatIsGoneFailsItsTargetUntilForgotten) {
  // A round that lands first: the endpoint is wired up before its peer goes.
  const uint64_t word = 7;
  mirror.Record(target, 64, &word, sizeof word, true);
  ASSERT_TRUE(mirror.Settle(kTimeoutMs).empty());
  ASSERT_EQ(WordAt(hosts, 64), word);
  hosts.exposed.reset();
  hosts.owner.reset();  // its host went away
  mirror.Record(target, 64, &word, sizeof word, true);
  const auto failed = mirror.Settle(kTimeoutMs);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get(), target.get());
  // Every later Settle says so too, until the target's client is dealt with.
  EXPECT_EQ(mirror.Settle(kTimeoutMs).size(), 1u);
  mirror.Forget(target.get());
  EXPECT_TRUE(mirror.Settle(kTimeoutMs).empty());
}

TEST(XnetTransport, ManyThreadsShareOneTransport) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  constexpr int kThreads = 4;
  constexpr uint64_t kSlice = kBytes / kThreads;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> mine(kSlice, static_cast<uint8_t>(t + 1));
      std::vector<uint8_t> back(kSlice, 0);
      Transfers batch(hosts.reader, kTimeoutMs);
      for (int round = 0; round < 20; ++round) {
        mine[round] = static_cast<uint8_t>(round);
        batch.Put(hosts.region, t * kSlice, mine.data(), kSlice);
        if (batch.Wait() != ZVO_OK) ++failures[t];
        batch.Get(hosts.region, t * kSlice, back.data(), kSlice);
        if (batch.Wait() != ZVO_OK || back != mine) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(XnetTransport, APeerThatIsGoneFailsTransfersWithoutHanging) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  uint8_t buffer[64] = {0};
  Transfers batch(hosts.reader, 3000);
  batch.Get(hosts.region, 0, buffer, sizeof buffer);
  ASSERT_EQ(batch.Wait(), ZVO_OK);
  // The owner goes away (its process ended, as far as the reader can tell).
  hosts.exposed.reset();
  hosts.owner.reset();
  int32_t status = ZVO_OK;
  for (int attempt = 0; attempt < 3 && status == ZVO_OK; ++attempt) {
    batch.Get(hosts.region, 0, buffer, sizeof buffer);
    status = batch.Wait();
  }
  EXPECT_TRUE(status == ZVO_ENOTCONN || status == ZVO_ETIMEDOUT) << status;
  EXPECT_FALSE(hosts.region->usable());
  // Later batches on the lost peer answer at once.
  batch.Put(hosts.region, 0, buffer, sizeof buffer);
  EXPECT_EQ(batch.Wait(), ZVO_ENOTCONN);
}

// An owner told to refuse a writer's serial lands none of its writes any more, small or large,
// and answers them as failed; the same writer under its next serial writes again.
TEST(XnetTransport, AnOwnerLandsNoWriteOfARefusedSerial) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  constexpr uint64_t kLarge = 2 << 20;  // sent by rendezvous, landed from a staging buffer
  auto write = [&](uint8_t value) {
    std::vector<uint8_t> small(100, value);
    std::vector<uint8_t> large(kLarge, value);
    Transfers batch(hosts.reader, kTimeoutMs);
    batch.Put(hosts.region, 0, small.data(), small.size());
    batch.Put(hosts.region, kBytes - kLarge, large.data(), large.size());
    return batch.Wait();
  };
  auto holds = [&](uint8_t value) {
    return hosts.memory[0] == value && hosts.memory[99] == value &&
           hosts.memory[kBytes - kLarge] == value && hosts.memory[kBytes - 1] == value;
  };
  hosts.reader->set_writer_serial(41);
  ASSERT_EQ(write(1), ZVO_OK);
  EXPECT_TRUE(holds(1));
  hosts.owner->Refuse({0, 41});  // 0 is never refused: writes of no session still land
  EXPECT_EQ(write(2), ZVO_ENOTCONN);
  EXPECT_TRUE(holds(1));
  hosts.reader->set_writer_serial(0);
  EXPECT_EQ(write(3), ZVO_OK);
  EXPECT_TRUE(holds(3));
  hosts.reader->set_writer_serial(42);
  EXPECT_EQ(write(4), ZVO_OK);
  EXPECT_TRUE(holds(4));
  // A write outside everything the owner exposes is refused by the owner itself, whatever the
  // writer's region claims.
  std::string why;
  std::vector<uint8_t> elsewhere(4096, 0);
  std::shared_ptr<RemoteRegion> forged = hosts.reader->Attach(
      hosts.owner->address(), reinterpret_cast<uint64_t>(elsewhere.data()), elsewhere.size(),
      hosts.exposed->key(), &why);
  ASSERT_TRUE(forged) << why;
  const uint8_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  Transfers batch(hosts.reader, kTimeoutMs);
  batch.Put(forged, 0, ones, sizeof ones);
  EXPECT_EQ(batch.Wait(), ZVO_EINVAL);
  EXPECT_EQ(elsewhere[0], 0);
}

TEST(XnetTransport, AnOwnerLandsNoWriteMeantForAnotherEpochOfItsMemory) {
  // A writer's region names the epoch the owner's memory had when it was described; once the
  // owner moved to another (a new session of its segments), nothing through the old region
  // lands, whatever its size or form, while a region of the new epoch writes as before.
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  constexpr uint64_t kLarge = 2 << 20;  // sent by rendezvous, landed from a staging buffer
  auto region_of = [&](uint64_t epoch) {
    std::string why;
    auto region = hosts.reader->Attach(hosts.owner->address(), hosts.exposed->base(),
                                       hosts.memory.size(), hosts.exposed->key(), &why, epoch);
    EXPECT_TRUE(region) << why;
    return region;
  };
  auto write = [&](const std::shared_ptr<RemoteRegion>& region, uint8_t value) {
    std::vector<uint8_t> small(100, value);
    std::vector<uint8_t> large(kLarge, value);
    Transfers batch(hosts.reader, kTimeoutMs);
    batch.Put(region, 0, small.data(), small.size());
    batch.Put(region, kBytes - kLarge, large.data(), large.size());
    batch.PutRun(region, {{200, small.data(), 10}, {300, small.data(), 10}});
    return batch.Wait();
  };
  auto holds = [&](uint8_t value) {
    return hosts.memory[0] == value && hosts.memory[99] == value && hosts.memory[200] == value &&
           hosts.memory[309] == value && hosts.memory[kBytes - kLarge] == value &&
           hosts.memory[kBytes - 1] == value;
  };
  hosts.owner->set_segment_epoch(7);
  const auto first = region_of(7);
  ASSERT_EQ(write(first, 1), ZVO_OK);
  EXPECT_TRUE(holds(1));
  hosts.owner->set_segment_epoch(8);
  EXPECT_EQ(write(first, 2), ZVO_ENOTCONN);
  EXPECT_TRUE(holds(1));
  EXPECT_EQ(write(region_of(0), 3), ZVO_ENOTCONN);  // nor one that names none
  EXPECT_TRUE(holds(1));
  EXPECT_EQ(write(region_of(8), 4), ZVO_OK);
  EXPECT_TRUE(holds(4));
}

// A run of writes: pieces of many objects in one message, each landed at its own range and
// nothing between them; small ones sent eagerly, large ones by rendezvous, more pieces than one
// message takes split over several.
TEST(XnetTransport, ARunOfWritesLandsEveryPieceAtItsRangeAndNothingElse) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  struct RunCase {
    const char* name;
    uint64_t pieces, length, stride;
  };
  const std::vector<RunCase> cases = {
      {"16 pieces of 4 KiB with gaps", 16, 4096, 4096 + 192},
      {"odd lengths at odd offsets", 7, 333, 1001},
      {"three of 1 MiB (rendezvous)", 3, 1 << 20, (1 << 20) + 64},
      {"more pieces than one message takes", Transfers::kMaxRunPieces + 300, 8, 24},
  };
  for (const RunCase& c : cases) {
    std::fill(hosts.memory.begin(), hosts.memory.end(), 0);
    std::vector<uint8_t> source(c.pieces * c.length);
    std::iota(source.begin(), source.end(), uint8_t{1});
    for (uint8_t& byte : source) byte = byte == 0 ? 1 : byte;  // no piece byte is 0
    std::vector<Transfers::RunPiece> pieces;
    for (uint64_t i = 0; i < c.pieces; ++i) {
      pieces.push_back({64 + i * c.stride, source.data() + i * c.length, c.length});
    }
    pieces.push_back({8, source.data(), 0});  // empty: lands nothing
    Transfers batch(hosts.reader, kTimeoutMs);
    batch.PutRun(hosts.region, pieces);
    ASSERT_EQ(batch.Wait(), ZVO_OK) << c.name;
    uint64_t nonzero = 0;
    for (uint8_t byte : hosts.memory) nonzero += byte != 0;
    EXPECT_EQ(nonzero, source.size()) << c.name << ": bytes outside the pieces were written";
    for (uint64_t i = 0; i < c.pieces; ++i) {
      ASSERT_EQ(std::memcmp(hosts.memory.data() + 64 + i * c.stride,
                            source.data() + i * c.length, c.length), 0)
          << c.name << ", piece " << i;
    }
  }
}

// The owner checks a run as it checks one write: a refused serial, or one range outside what it
// exposes, and none of the run's pieces lands.
TEST(XnetTransport, AnOwnerLandsNoneOfARunWithARefusedSerialOrARangeOutsideItsMemory) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  std::string why;
  // A region the writer believes twice as long as what the owner exposes.
  std::shared_ptr<RemoteRegion> longer = hosts.reader->Attach(
      hosts.owner->address(), hosts.exposed->base(), 2 * kBytes, hosts.exposed->key(), &why);
  ASSERT_TRUE(longer) << why;
  const std::vector<uint8_t> ones(4096, 1);
  auto run = [&](const std::shared_ptr<RemoteRegion>& region, uint64_t last_offset) {
    Transfers batch(hosts.reader, kTimeoutMs);
    batch.PutRun(region, {{0, ones.data(), 100}, {4096, ones.data(), 4096},
                          {last_offset, ones.data(), 16}});
    return batch.Wait();
  };
  auto untouched = [&] { return hosts.memory[0] == 0 && hosts.memory[4096] == 0; };
  EXPECT_EQ(run(longer, kBytes + 64), ZVO_EINVAL);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(run(hosts.region, kBytes - 8), ZVO_EINVAL);  // refused by the writer already
  EXPECT_TRUE(untouched());
  hosts.reader->set_writer_serial(77);
  hosts.owner->Refuse({77});
  EXPECT_EQ(run(hosts.region, 8192), ZVO_ENOTCONN);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(hosts.memory[8192], 0);
  hosts.reader->set_writer_serial(78);
  EXPECT_EQ(run(hosts.region, 8192), ZVO_OK);
  EXPECT_EQ(hosts.memory[0], 1);
  EXPECT_EQ(hosts.memory[4096 + 4095], 1);
  EXPECT_EQ(hosts.memory[8192 + 15], 1);
}

// A run of reads: ranges of odd lengths at odd offsets back to back into one buffer, the owner's
// answer small (eager) or large (rendezvous); an empty range reads nothing.
TEST(XnetTransport, ARunOfReadsBringsEveryRangeBackToBack) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  for (size_t i = 0; i < hosts.memory.size(); ++i) {
    hosts.memory[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  }
  struct ReadCase {
    const char* name;
    std::vector<Transfers::ReadRange> ranges;
    size_t first;
  };
  const std::vector<ReadCase> cases = {
      {"one range", {{5, 100}}, 1},
      {"bytes then stamps", {{64, 16 * 4160}, {64 + 4096, 8}, {64 + 2 * 4160 + 4096, 8}}, 1},
      {"an empty range among them", {{1, 10}, {77, 0}, {3000, 33}}, 2},
      {"two of 1 MiB (rendezvous)", {{0, 1 << 20}, {kBytes - (1 << 20), 1 << 20}}, 1},
      {"all read last", {{9, 9}, {99, 99}}, 0},
  };
  for (const ReadCase& c : cases) {
    uint64_t total = 0;
    for (const auto& range : c.ranges) total += range.length;
    std::vector<uint8_t> back(total + 1, 0xee);
    Transfers batch(hosts.reader, kTimeoutMs);
    batch.GetRun(hosts.region, c.ranges, c.first, back.data());
    ASSERT_EQ(batch.Wait(), ZVO_OK) << c.name;
    uint64_t at = 0;
    for (const auto& range : c.ranges) {
      ASSERT_EQ(std::memcmp(back.data() + at, hosts.memory.data() + range.offset, range.length),
                0)
          << c.name << ", range at " << range.offset;
      at += range.length;
    }
    EXPECT_EQ(back[total], 0xee) << c.name << ": written past the ranges";
  }
}

// The owner checks a run of reads as it checks a write: a refused serial, or a range outside what
// it exposes, and it sends nothing back; a run the reader can tell is wrong is never sent.
TEST(XnetTransport, AnOwnerSendsNothingOfARunOfReadsWithARefusedSerialOrARangeOutsideItsMemory) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.region);
  std::fill(hosts.memory.begin(), hosts.memory.end(), 1);
  std::string why;
  std::shared_ptr<RemoteRegion> longer = hosts.reader->Attach(
      hosts.owner->address(), hosts.exposed->base(), 2 * kBytes, hosts.exposed->key(), &why);
  ASSERT_TRUE(longer) << why;
  std::vector<uint8_t> back(8192, 0);
  auto run = [&](const std::shared_ptr<RemoteRegion>& region,
                 std::vector<Transfers::ReadRange> ranges, size_t first = 1) {
    Transfers batch(hosts.reader, kTimeoutMs);
    batch.GetRun(region, ranges, first, back.data());
    return batch.Wait();
  };
  auto untouched = [&] {
    return std::all_of(back.begin(), back.end(), [](uint8_t byte) { return byte == 0; });
  };
  EXPECT_EQ(run(longer, {{0, 100}, {kBytes + 64, 8}}), ZVO_EINVAL);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(run(hosts.region, {{0, 100}, {kBytes - 4, 8}}), ZVO_EINVAL);  // the reader's own check
  EXPECT_EQ(run(hosts.region, {{0, 100}}, 2), ZVO_EINVAL);
  EXPECT_EQ(run(hosts.region, std::vector<Transfers::ReadRange>(Transfers::kMaxRunPieces + 1,
                                                                 {0, 1})),
            ZVO_EINVAL);
  EXPECT_TRUE(untouched());
  hosts.reader->set_writer_serial(91);
  hosts.owner->Refuse({91});
  EXPECT_EQ(run(hosts.region, {{0, 4096}, {4096, 8}}), ZVO_ENOTCONN);
  EXPECT_TRUE(untouched());
  hosts.reader->set_writer_serial(92);
  EXPECT_EQ(run(hosts.region, {{0, 4096}, {4096, 8}}), ZVO_OK);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[4096 + 7], 1);
  EXPECT_EQ(back[4096 + 8], 0);
}

// What an owner reads out of a peer's write message, on a table of messages that do not add up
// (a peer that sends garbage): each is refused before anything is landed.
struct HostileRun {
  const char* what;
  MessageHeader header;  // serial, ranges, length (0: the message's), id
  std::vector<qor::zvo::engine::xnet::Landing> table;
  size_t payload;  // bytes after the table
};

TEST(WriteMessage, APeersMessageThatDoesNotAddUpIsRefused) {
  namespace xnet = qor::zvo::engine::xnet;
  constexpr size_t kMax = 4;
  const uint64_t kBig = UINT64_MAX / 2 + 1;
  const std::vector<HostileRun> cases = {
      {"no ranges", {7, 0, 0, 1}, {}, 0},
      {"more ranges than allowed", {7, kMax + 1, 0, 1}, std::vector<xnet::Landing>(kMax + 1),
       0},
      {"a table longer than the message", {7, 3, 0, 1}, {{0x1000, 0}}, 0},
      {"ranges that sum to less than the bytes", {7, 2, 0, 1}, {{0x1000, 8}, {0x2000, 8}}, 24},
      {"ranges that sum to more than the bytes", {7, 2, 0, 1}, {{0x1000, 8}, {0x2000, 9}}, 16},
      {"ranges whose sum wraps", {7, 2, 0, 1}, {{0x1000, kBig}, {0x2000, kBig}}, 0},
  };
  for (const HostileRun& c : cases) {
    std::vector<uint8_t> message(c.table.size() * sizeof(xnet::Landing) + c.payload);
    if (!c.table.empty()) std::memcpy(message.data(), c.table.data(), message.size() - c.payload);
    MessageHeader header = c.header;
    if (header[2] == 0) header[2] = message.size();
    std::vector<xnet::Landing> landings;
    const uint8_t* bytes = nullptr;
    EXPECT_EQ(xnet::ReadLandings(xnet::kWriteRunMessage, header, message.data(), message.size(),
                                 kMax, &landings, &bytes),
              ZVO_EINVAL)
        << c.what;
  }
  // One range of 8 bytes after its table: a header whose length is not the message's, for either
  // kind, and a kind nobody sends are refused; well formed, it reads as its range and bytes.
  std::vector<uint8_t> run(sizeof(xnet::Landing) + 8);
  const xnet::Landing one = {0x1000, 8};
  std::memcpy(run.data(), &one, sizeof one);
  std::vector<xnet::Landing> landings;
  const uint8_t* at = nullptr;
  EXPECT_EQ(xnet::ReadLandings(xnet::kWriteRunMessage, {7, 1, 25, 1}, run.data(), run.size(),
                               kMax, &landings, &at),
            ZVO_EINVAL);
  EXPECT_EQ(xnet::ReadLandings(xnet::kWriteMessage, {7, 0x1000, 9, 1}, run.data(), 8, kMax,
                               &landings, &at),
            ZVO_EINVAL);
  EXPECT_EQ(xnet::ReadLandings(99, {7, 1, 24, 1}, run.data(), run.size(), kMax, &landings, &at),
            ZVO_EINVAL);
  landings.clear();
  ASSERT_EQ(xnet::ReadLandings(xnet::kWriteRunMessage, {7, 1, 24, 1}, run.data(), run.size(),
                               kMax, &landings, &at),
            ZVO_OK);
  ASSERT_EQ(landings.size(), 1u);
  EXPECT_EQ(landings[0].address, 0x1000u);
  EXPECT_EQ(landings[0].length, 8u);
  EXPECT_EQ(at, run.data() + sizeof(xnet::Landing));
}

// A peer's run of reads that does not add up is refused before any memory is read.
TEST(WriteMessage, APeersRunOfReadsThatDoesNotAddUpIsRefused) {
  namespace xnet = qor::zvo::engine::xnet;
  constexpr size_t kMax = 4;
  constexpr uint64_t kMaxBytes = 1 << 20;
  struct HostileRead {
    const char* what;
    MessageHeader header;  // serial, ranges, read first, id
    std::vector<xnet::Landing> table;
  };
  const std::vector<HostileRead> cases = {
      {"no ranges", {7, 0, 0, 1}, {}},
      {"more ranges than allowed", {7, kMax + 1, 1, 1}, std::vector<xnet::Landing>(kMax + 1)},
      {"a table shorter than the header says", {7, 3, 1, 1}, {{0x1000, 8}, {0x2000, 8}}},
      {"a table longer than the header says", {7, 1, 1, 1}, {{0x1000, 8}, {0x2000, 8}}},
      {"more read first than it holds", {7, 2, 3, 1}, {{0x1000, 8}, {0x2000, 8}}},
      {"more bytes than allowed", {7, 2, 1, 1}, {{0x1000, kMaxBytes}, {0x2000, 1}}},
      {"lengths whose sum wraps", {7, 2, 1, 1}, {{0x1000, UINT64_MAX}, {0x2000, 2}}},
  };
  for (const HostileRead& c : cases) {
    std::vector<xnet::Landing> ranges;
    uint64_t total = 7;
    EXPECT_EQ(xnet::ReadRunTable(c.header, reinterpret_cast<const uint8_t*>(c.table.data()),
                                 c.table.size() * sizeof(xnet::Landing), kMax, kMaxBytes,
                                 &ranges, &total),
              ZVO_EINVAL)
        << c.what;
  }
  const std::vector<xnet::Landing> table = {{0x1000, 4096}, {0x2000, 8}};
  std::vector<xnet::Landing> ranges;
  uint64_t total = 0;
  ASSERT_EQ(xnet::ReadRunTable({7, 2, 1, 1}, reinterpret_cast<const uint8_t*>(table.data()),
                               table.size() * sizeof(xnet::Landing), kMax, kMaxBytes, &ranges,
                               &total),
            ZVO_OK);
  EXPECT_EQ(total, 4104u);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].address, 0x2000u);
}

}  // namespace
}  // namespace zvo_test
