// meta_rpc_fuzz.cpp: see meta_rpc_fuzz.h.
#include "meta_rpc_fuzz.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"
#include "segment_memory.h"

namespace zvo_fuzz {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::SegmentMemory;

constexpr uint64_t kSegmentBytes = 256 << 10;
constexpr uint64_t kMaxSpareBytes = 1 << 20;

enum Handler : uint8_t {
  kJoin,
  kLeave,
  kPlace,
  kPublish,
  kAbandon,
  kFindForRead,
  kContainsEach,
  kDescribe,
  kRemove,
  kRemoveAll,
  kAddLeases,
  kDropLeases,
  kAllocate,
  kPinRange,
  kUnpin,
  kFinish,
  kDescribeSegment,
  kRepairDone,
  kPing,
  kTakeExtent,
  kPublishInExtent,
  kHandlers
};

// Sealed shared memory of this process, as a client brings it.
std::shared_ptr<SegmentMemory> Sealed(const char* what, uint64_t capacity) {
  std::string why;
  return SegmentMemory::CreateSealed(std::string("zelvo-fuzz-") + what, capacity,
                                     SegmentMemory::Sharing::kReadWrite, &why);
}

struct Member {
  RpcCaller caller;
  std::shared_ptr<SegmentMemory> memory;  // the segment's memory
};

struct Fixture {
  std::shared_ptr<Meta> meta = std::make_shared<Meta>("fuzz");
  MetaRpcService service{meta};
  Member members[2];

  // Joins a client in the place of one that left (or was never there).
  void Refill() {
    for (Member& member : members) {
      if (member.memory && Alive(member.caller)) continue;
      member.memory = Sealed("client", kSegmentBytes);
      if (!member.memory) abort();
      pb::JoinRequest join;
      join.set_pid(getpid());
      pb::SegmentOffer* offer = join.add_segments();
      offer->set_medium(ZVO_MEDIA_DRAM);
      offer->set_capacity(kSegmentBytes);
      offer->set_path(member.memory->path());
      join.set_host(qor::zvo::engine::HostIdentity());
      pb::JoinReply reply;
      if (!service.Join(RpcCaller(), join, &reply).ok() || reply.status() != ZVO_OK) abort();
      member.caller.has_token = true;
      member.caller.token = qor::zvo::engine::TokenText(reply.token());
    }
  }

  bool Alive(const RpcCaller& caller) {
    pb::KeysRequest request;
    pb::StatusList reply;
    return service.ContainsEach(caller, request, &reply).ok();
  }
};

std::unique_ptr<Fixture>& TheFixture() {
  static auto* fixture = new std::unique_ptr<Fixture>();
  return *fixture;
}

template <typename Request>
bool Decode(const uint8_t* data, size_t size, Request* request) {
  return request->ParseFromArray(data, static_cast<int>(size));
}

void Join(Fixture& fixture, const RpcCaller& caller, pb::JoinRequest* request) {
  std::vector<std::shared_ptr<SegmentMemory>> spares;  // gone when this returns
  for (pb::SegmentOffer& offer : *request->mutable_segments()) {
    if (offer.path() != "@") continue;
    const uint64_t capacity = offer.capacity() == 0 || offer.capacity() > kMaxSpareBytes
                                  ? 4096
                                  : offer.capacity();
    auto spare = Sealed("spare", capacity);
    if (!spare) continue;
    offer.set_path(spare->path());
    request->set_pid(getpid());  // "@": memory of the caller's own process
    spares.push_back(std::move(spare));
  }
  pb::JoinReply reply;
  const grpc::Status status = fixture.service.Join(caller, *request, &reply);
  if (status.ok() && reply.status() == ZVO_OK) {
    // Leaves again at once, so the fixture stays two clients.
    RpcCaller joined;
    joined.has_token = true;
    joined.token = qor::zvo::engine::TokenText(reply.token());
    pb::Status left;
    fixture.service.Leave(joined, pb::ServiceRequest(), &left);
  }
}

// Encodes a seed: handler, caller, message.
std::string Seed(Handler handler, uint8_t caller, const google::protobuf::Message& message) {
  std::string bytes;
  bytes.push_back(static_cast<char>(handler));
  bytes.push_back(static_cast<char>(caller));
  bytes += message.SerializeAsString();
  return bytes;
}

}  // namespace

int RunMetaRpcInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::unique_ptr<Fixture>& fixture_slot = TheFixture();
  if (!fixture_slot) {
    fixture_slot = std::make_unique<Fixture>();
    // The fuzzer ends the process with exit(): the segment files go with the fixture.
    static const bool registered = std::atexit(ResetMetaRpcFixture) == 0;
    (void)registered;
  }
  Fixture& fixture = *fixture_slot;
  fixture.Refill();
  const uint8_t handler = data[0] % kHandlers;
  RpcCaller caller;
  switch (data[1] % 4) {
    case 0:
      caller = fixture.members[0].caller;
      break;
    case 1:
      caller = fixture.members[1].caller;
      break;
    case 2:
      break;  // no token
    default:
      caller.has_token = true;
      caller.token = std::to_string(data[1]);
  }
  data += 2;
  size -= 2;
  MetaRpcService& s = fixture.service;
#define ZVO_CALL(Name, Request, Reply)             \
  do {                                             \
    pb::Request request;                           \
    pb::Reply reply;                               \
    if (Decode(data, size, &request)) {            \
      s.Name(caller, request, &reply);             \
    }                                              \
  } while (false)
  switch (handler) {
    case kJoin: {
      pb::JoinRequest request;
      if (Decode(data, size, &request)) Join(fixture, caller, &request);
      break;
    }
    case kLeave:
      ZVO_CALL(Leave, ServiceRequest, Status);
      break;
    case kPlace:
      ZVO_CALL(Place, PlaceRequest, PlaceReply);
      break;
    case kPublish:
      ZVO_CALL(Publish, PublishRequest, StatusList);
      break;
    case kAbandon:
      ZVO_CALL(Abandon, AbandonRequest, Status);
      break;
    case kFindForRead:
      ZVO_CALL(FindForRead, KeysRequest, FindReply);
      break;
    case kContainsEach:
      ZVO_CALL(ContainsEach, KeysRequest, StatusList);
      break;
    case kDescribe:
      ZVO_CALL(Describe, KeysRequest, RecordList);
      break;
    case kRemove:
      ZVO_CALL(Remove, KeysRequest, StatusList);
      break;
    case kRemoveAll:
      ZVO_CALL(RemoveAll, ServiceRequest, Status);
      break;
    case kAddLeases:
      ZVO_CALL(AddLeases, LeaseRequest, StatusList);
      break;
    case kDropLeases:
      ZVO_CALL(DropLeases, LeaseRequest, StatusList);
      break;
    case kAllocate:
      ZVO_CALL(Allocate, AllocateRequest, AddressList);
      break;
    case kPinRange:
      ZVO_CALL(PinRange, PinRequest, PinReply);
      break;
    case kUnpin:
      ZVO_CALL(Unpin, UnpinRequest, Status);
      break;
    case kFinish:
      ZVO_CALL(Finish, FinishRequest, StatusList);
      break;
    case kDescribeSegment:
      ZVO_CALL(DescribeSegment, SegmentRequest, SegmentReply);
      break;
    case kRepairDone:
      ZVO_CALL(RepairDone, RepairReport, StatusList);
      break;
    case kPing:
      ZVO_CALL(Ping, ServiceRequest, Status);
      break;
    case kTakeExtent:
      ZVO_CALL(TakeExtent, ExtentRequest, ExtentReply);
      break;
    case kPublishInExtent:
      ZVO_CALL(PublishInExtent, ExtentPublishRequest, ExtentPublishReply);
      break;
    default:
      break;
  }
#undef ZVO_CALL
  return 0;
}

void ResetMetaRpcFixture() { TheFixture().reset(); }

std::vector<std::string> MetaRpcSeeds() {
  std::vector<std::string> seeds;
  {
    pb::JoinRequest join;
    pb::SegmentOffer* offer = join.add_segments();
    offer->set_medium(ZVO_MEDIA_DRAM);
    offer->set_capacity(64 << 10);
    offer->set_path("@");
    join.set_host(qor::zvo::engine::HostIdentity());
    join.set_pid(1);
    seeds.push_back(Seed(kJoin, 2, join));
    join.set_max_dram_bytes(1);
    seeds.push_back(Seed(kJoin, 2, join));
  }
  {
    pb::PlaceRequest place;
    place.add_sizes(100);
    place.add_sizes(5000);
    place.add_keys("seed-a");
    place.add_keys("seed-b");
    place.mutable_config()->set_replica_num(1);
    seeds.push_back(Seed(kPlace, 0, place));
    place.mutable_config()->set_replica_num(2);
    seeds.push_back(Seed(kPlace, 1, place));
  }
  {
    pb::PublishRequest publish;
    publish.add_grant_ids(1);
    publish.add_keys("key-1");
    seeds.push_back(Seed(kPublish, 0, publish));
    pb::AbandonRequest abandon;
    abandon.set_grant_id(2);
    seeds.push_back(Seed(kAbandon, 0, abandon));
  }
  {
    pb::KeysRequest keys;
    keys.add_keys("key-1");
    keys.add_keys("key-2");
    for (Handler handler : {kFindForRead, kContainsEach, kDescribe, kRemove}) {
      seeds.push_back(Seed(handler, 1, keys));
    }
    pb::LeaseRequest lease;
    lease.add_keys("key-1");
    lease.set_ttl_ms(1000);
    seeds.push_back(Seed(kAddLeases, 0, lease));
    seeds.push_back(Seed(kDropLeases, 0, lease));
    seeds.push_back(Seed(kRemoveAll, 0, pb::ServiceRequest()));
    seeds.push_back(Seed(kLeave, 1, pb::ServiceRequest()));
  }
  {
    pb::AllocateRequest allocate;
    allocate.add_keys("two-phase");
    allocate.add_sizes(4096);
    allocate.set_medium(ZVO_MEDIA_DRAM);
    seeds.push_back(Seed(kAllocate, 0, allocate));
    pb::PinRequest pin;
    pin.set_address(uint64_t{1} << 63);
    pin.set_length(16);
    pin.set_for_write(true);
    seeds.push_back(Seed(kPinRange, 0, pin));
    pb::UnpinRequest unpin;
    unpin.set_pin_id(1);
    seeds.push_back(Seed(kUnpin, 0, unpin));
    pb::FinishRequest finish;
    finish.add_keys("two-phase");
    finish.add_results(0);
    seeds.push_back(Seed(kFinish, 0, finish));
    pb::SegmentRequest segment;
    segment.set_segment_id(1);
    seeds.push_back(Seed(kDescribeSegment, 1, segment));
    seeds.push_back(Seed(kPing, 0, pb::ServiceRequest()));
  }
  {
    // Reports of orders nobody was given, one with its lists of different lengths.
    pb::RepairReport report;
    report.add_ids(1);
    report.add_results(0);
    report.add_ids(UINT64_MAX);
    report.add_results(-14);
    seeds.push_back(Seed(kRepairDone, 1, report));
    report.add_ids(7);
    seeds.push_back(Seed(kRepairDone, 0, report));
  }
  {
    // An extent taken (and one returned that was never given), then publishes into it: one
    // inside, one over its end, one naming an extent of nobody.
    pb::ExtentRequest take;
    take.set_need(4096);
    take.add_returned(99);
    seeds.push_back(Seed(kTakeExtent, 0, take));
    pb::ExtentPublishRequest publish;
    for (uint64_t offset : {uint64_t{0}, uint64_t{256} << 10}) {
      publish.add_keys("in-extent");
      publish.add_extent_ids(1);
      publish.add_offsets(offset);
      publish.add_sizes(1000);
      publish.add_lengths(1152);
    }
    publish.add_keys("nobody's");
    publish.add_extent_ids(UINT64_MAX);
    publish.add_offsets(0);
    publish.add_sizes(1);
    publish.add_lengths(192);
    publish.set_next_need(1 << 20);
    seeds.push_back(Seed(kPublishInExtent, 0, publish));
    seeds.push_back(Seed(kPublishInExtent, 1, publish));
  }
  return seeds;
}

}  // namespace zvo_fuzz
