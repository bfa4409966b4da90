// meta_rpc_service_test.cpp: the meta service's handlers fed hostile requests, without a
// network: every malformed or hostile request gets its exact error answer, and nothing in the
// meta changes for it.
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "global_address.h"
#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::SegmentMemory;

constexpr uint64_t kSegmentBytes = 1 << 20;

// How the service opens descriptor `fd` of this process.
std::string FdPath(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// What a handler answered: its gRPC code and the store statuses (or ids) of its reply.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::vector<int64_t> values;
  bool operator==(const Answer& other) const {
    return code == other.code && values == other.values;
  }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  out << "{code " << static_cast<int>(answer.code) << ", values [";
  for (int64_t value : answer.values) out << value << ' ';
  return out << "]}";
}

Answer Refused() { return {grpc::StatusCode::INVALID_ARGUMENT, {}}; }
Answer NoSession() { return {grpc::StatusCode::FAILED_PRECONDITION, {}}; }
Answer Values(std::vector<int64_t> values) { return {grpc::StatusCode::OK, std::move(values)}; }

Answer Of(const grpc::Status& status, std::vector<int64_t> values) {
  if (!status.ok()) return {status.error_code(), {}};
  return Values(std::move(values));
}

template <typename List>
std::vector<int64_t> ListOf(const List& list) {
  return std::vector<int64_t>(list.begin(), list.end());
}

// A meta, its handlers and two joined clients (each with a 1 MiB DRAM segment of its own).
class RpcFixture {
 public:
  RpcFixture()
      : meta_(std::make_shared<Meta>("rpc-test")), service_(meta_) {
    for (int i = 0; i < 2; ++i) {
      auto memory = SealedSegment(kSegmentBytes);
      pb::JoinRequest join;
      join.set_pid(getpid());
      pb::SegmentOffer* offer = join.add_segments();
      offer->set_medium(ZVO_MEDIA_DRAM);
      offer->set_capacity(kSegmentBytes);
      offer->set_path(memory->path());
      join.set_host(qor::zvo::engine::HostIdentity());
      pb::JoinReply reply;
      EXPECT_TRUE(service_.Join(RpcCaller(), join, &reply).ok());
      EXPECT_EQ(reply.status(), ZVO_OK) << reply.why();
      callers_[i].has_token = true;
      callers_[i].token = qor::zvo::engine::TokenText(reply.token());
      tokens_[i] = reply.token();
      segment_ids_[i] = reply.segment_ids(0);
      memories_[i] = std::move(memory);
    }
  }

  MetaRpcService& service() { return service_; }
  Meta& meta() { return *meta_; }
  const RpcCaller& a() const { return callers_[0]; }
  const RpcCaller& b() const { return callers_[1]; }
  const std::string& path_a() const { return memories_[0]->path(); }
  const std::string& raw_token_a() const { return tokens_[0]; }
  uint32_t segment_a() const { return segment_ids_[0]; }

  // Join with the offers given; the answer is (status, number of segments taken).
  Answer Join(const std::vector<pb::SegmentOffer>& offers, const std::string& host = qor::zvo::engine::HostIdentity()) {
    pb::JoinRequest request;
    for (const auto& offer : offers) *request.add_segments() = offer;
    request.set_host(host);
    request.set_pid(getpid());
    pb::JoinReply reply;
    const grpc::Status status = service_.Join(RpcCaller(), request, &reply);
    return Of(status, {reply.status(), reply.segment_ids_size()});
  }

  // Join of a client on `host` whose transport (`protocol`, `address`) reaches `offers`.
  Answer JoinFrom(const std::string& host, const std::string& protocol,
                  const std::string& address, const std::vector<pb::SegmentOffer>& offers) {
    pb::JoinRequest request;
    for (const auto& offer : offers) *request.add_segments() = offer;
    request.set_host(host);
    request.set_protocol(protocol);
    request.set_xnet_address(address);
    pb::JoinReply reply;
    const grpc::Status status = service_.Join(RpcCaller(), request, &reply);
    return Of(status, {reply.status(), reply.segment_ids_size()});
  }

  // Places one block of `size` for caller `a`; its grant id and address.
  uint64_t PlaceA(uint64_t size, uint64_t* address) {
    pb::PlaceRequest request;
    request.add_sizes(size);
    request.add_keys("placed-" + std::to_string(next_key_++));
    request.mutable_config()->set_replica_num(1);
    pb::PlaceReply reply;
    EXPECT_TRUE(service_.Place(a(), request, &reply).ok());
    EXPECT_EQ(reply.grants(0).status(), ZVO_OK);
    if (address != nullptr) *address = reply.grants(0).replicas(0).address();
    return reply.grants(0).grant_id();
  }

  // A two-phase allocation of `size` under `key` for caller `a`; its address.
  uint64_t AllocateA(const std::string& key, uint64_t size) {
    pb::AllocateRequest request;
    request.add_keys(key);
    request.add_sizes(size);
    request.set_medium(ZVO_MEDIA_DRAM);
    pb::AddressList reply;
    EXPECT_TRUE(service_.Allocate(a(), request, &reply).ok());
    return reply.addresses(0);
  }

 private:
  std::shared_ptr<Meta> meta_;
  MetaRpcService service_;
  RpcCaller callers_[2];
  std::string tokens_[2];  // raw session tokens
  uint32_t segment_ids_[2] = {0, 0};
  std::shared_ptr<SegmentMemory> memories_[2];
  int next_key_ = 0;  // placed blocks are for distinct keys
};

pb::SegmentOffer Offer(const std::string& path, uint64_t capacity,
                       uint32_t medium = ZVO_MEDIA_DRAM) {
  pb::SegmentOffer offer;
  offer.set_medium(medium);
  offer.set_capacity(capacity);
  offer.set_path(path);
  return offer;
}

// Sealed shared memory of `size` bytes of this process, gone at the end of the test.
class ShmFile {
 public:
  explicit ShmFile(uint64_t size) : memory_(SealedSegment(size)) {}
  const std::string& path() const { return memory_->path(); }

 private:
  std::shared_ptr<SegmentMemory> memory_;
};

// Memory of `size` bytes that this process holds open but that is not sealed against shrinking:
// a file under /dev/shm, or a memfd made without seals. Closed (and removed) at the end.
class UnsealedFile {
 public:
  UnsealedFile(uint64_t size, bool memfd) {
    if (memfd) {
      fd_ = memfd_create("zelvo-unsealed", MFD_CLOEXEC);
    } else {
      name_ = "/dev/shm/zelvo-rpctest-" + std::to_string(getpid()) + "-unsealed";
      fd_ = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
  }
  ~UnsealedFile() {
    close(fd_);
    if (!name_.empty()) unlink(name_.c_str());
  }
  std::string path() const { return FdPath(fd_); }

 private:
  int fd_ = -1;
  std::string name_;
};

RpcCaller Token(const std::string& text) {
  RpcCaller caller;
  caller.has_token = true;
  caller.token = text;
  return caller;
}

// `token` with its last hex digit changed: a well-formed token of nobody.
std::string NeighbourToken(std::string token) {
  token.back() = token.back() == '0' ? '1' : '0';
  return token;
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct HostileCase {
  const char* what;
  std::function<Answer(RpcFixture&)> run;
  Answer expected;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.what; }

class HostileRequest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRequest, GetsItsErrorAnswer) {
  RpcFixture fixture;
  const HostileCase& c = GetParam();
  const size_t objects = fixture.meta().index().size();
  EXPECT_EQ(c.run(fixture), c.expected) << c.what;
  EXPECT_EQ(fixture.meta().index().size(), objects) << c.what << ": no object came of it";
  EXPECT_EQ(fixture.service().client_count(), 2u) << c.what << ": no client joined or left";
}

// ---- Join: segment offers ----------------------------------------------------------------------

const HostileCase kJoinCases[] = {
    {"more than two segments",
     [](RpcFixture& f) {
       ShmFile file(4096);
       return f.Join({Offer(file.path(), 4096), Offer(file.path(), 4096),
                      Offer(file.path(), 4096)});
     },
     Refused()},
    {"an unknown medium",
     [](RpcFixture& f) {
       ShmFile file(4096);
       return f.Join({Offer(file.path(), 4096, 7)});
     },
     Refused()},
    {"a host identity past the limit",
     [](RpcFixture& f) { return f.Join({}, std::string(qor::zvo::engine::kMaxNameBytes + 1, 'h')); },
     Refused()},
    {"memory on another host without a transport",
     [](RpcFixture& f) { return f.Join({Offer("/dev/shm/zelvo-elsewhere", 4096)}, "other-host"); },
     Values({ZVO_EPROTONOSUPPORT, 0})},
    {"memory on another host with a transport but no key for the segment",
     [](RpcFixture& f) {
       return f.JoinFrom("other-host", "host_tcp", "some-address", {Offer("", 4096)});
     },
     Refused()},
    {"memory on another host with a transport of an unknown protocol",
     [](RpcFixture& f) {
       pb::SegmentOffer offer = Offer("", 4096);
       offer.set_xnet_key("key");
       return f.JoinFrom("other-host", "host_carrier_pigeon", "some-address", {offer});
     },
     Values({ZVO_EPROTONOSUPPORT, 0})},
    {"a path that names no process's descriptor",
     [](RpcFixture& f) { return f.Join({Offer("/etc/passwd", 4096)}); }, Values({ZVO_EINVAL, 0})},
    {"a path climbing out of /proc",
     [](RpcFixture& f) { return f.Join({Offer(FdPath(0) + "/../../../../etc/passwd", 4096)}); },
     Values({ZVO_EINVAL, 0})},
    {"a descriptor the client does not hold",
     [](RpcFixture& f) { return f.Join({Offer(FdPath(999999), 4096)}); },
     Values({ZVO_EINVAL, 0})},
    {"memory of another process",
     [](RpcFixture& f) { return f.Join({Offer("/proc/1/fd/0", 4096)}); },
     Values({ZVO_EINVAL, 0})},
    {"a file of another size",
     [](RpcFixture& f) {
       ShmFile file(8192);
       return f.Join({Offer(file.path(), 4096)});
     },
     Values({ZVO_EINVAL, 0})},
    {"a file larger than it is",
     [](RpcFixture& f) {
       ShmFile file(4096);
       return f.Join({Offer(file.path(), 1 << 20)});
     },
     Values({ZVO_EINVAL, 0})},
    {"a capacity of 0",
     [](RpcFixture& f) {
       ShmFile file(4096);
       return f.Join({Offer(file.path(), 0)});
     },
     Values({ZVO_EINVAL, 0})},
    {"a huge capacity",
     [](RpcFixture& f) {
       ShmFile file(4096);
       return f.Join({Offer(file.path(), UINT64_MAX)});
     },
     Values({ZVO_EINVAL, 0})},
    // Memory its maker could shrink would kill whoever maps it with SIGBUS at the next touch.
    {"a shared-memory file, which its maker can shrink",
     [](RpcFixture& f) {
       UnsealedFile file(4096, /*memfd=*/false);
       return f.Join({Offer(file.path(), 4096)});
     },
     Values({ZVO_EINVAL, 0})},
    {"a memfd not sealed against shrinking",
     [](RpcFixture& f) {
       UnsealedFile file(4096, /*memfd=*/true);
       return f.Join({Offer(file.path(), 4096)});
     },
     Values({ZVO_EINVAL, 0})},
    {"another client's segment",
     [](RpcFixture& f) { return f.Join({Offer(f.path_a(), kSegmentBytes)}); },
     Values({ZVO_EEXIST, 0})},
    {"one file offered for both tiers",
     [](RpcFixture& f) {
       ShmFile file(4096);
       return f.Join({Offer(file.path(), 4096, ZVO_MEDIA_DRAM),
                      Offer(file.path(), 4096, ZVO_MEDIA_DEVICE)});
     },
     Values({ZVO_EEXIST, 0})},
    {"two segments for one tier",
     [](RpcFixture& f) {
       ShmFile one(4096);
       ShmFile two(4096);
       return f.Join({Offer(one.path(), 4096), Offer(two.path(), 4096)});
     },
     Values({ZVO_EINVAL, 0})},
};

INSTANTIATE_TEST_SUITE_P(Join, HostileRequest, ::testing::ValuesIn(kJoinCases));

// ---- calls of a joined client ------------------------------------------------------------------

const HostileCase kCallCases[] = {
    {"a token one digit away from the caller's",
     [](RpcFixture& f) {
       pb::KeysRequest request;
       request.add_keys("k");
       pb::StatusList reply;
       return Of(f.service().ContainsEach(Token(NeighbourToken(f.a().token)), request, &reply),
                 ListOf(reply.status()));
     },
     NoSession()},
    {"the caller's token in upper case",
     [](RpcFixture& f) {
       pb::KeysRequest request;
       pb::StatusList reply;
       return Of(f.service().ContainsEach(Token(UpperCase(f.a().token)), request, &reply), {});
     },
     NoSession()},
    {"place: more sizes than a batch holds",
     [](RpcFixture& f) {
       pb::PlaceRequest request;
       request.mutable_sizes()->Resize(qor::zvo::engine::kMaxBatch + 1, 64);
       for (size_t i = 0; i <= qor::zvo::engine::kMaxBatch; ++i) request.add_keys("k");
       request.mutable_config()->set_replica_num(1);
       pb::PlaceReply reply;
       return Of(f.service().Place(f.a(), request, &reply), {reply.grants_size()});
     },
     Refused()},
    {"place: more preferred services than replicas can be",
     [](RpcFixture& f) {
       pb::PlaceRequest request;
       request.add_sizes(64);
       request.add_keys("k");
       request.mutable_config()->set_replica_num(1);
       for (int i = 0; i < qor::zvo::engine::kMaxReplicas + 1; ++i) {
         request.mutable_config()->add_preferred(i);
       }
       pb::PlaceReply reply;
       return Of(f.service().Place(f.a(), request, &reply), {reply.grants_size()});
     },
     Refused()},
    {"place: zero replicas, a huge size, an unknown preferred service, more replicas than "
     "services",
     [](RpcFixture& f) {
       std::vector<int64_t> statuses;
       auto place = [&](uint64_t size, uint32_t replicas, std::vector<int32_t> preferred) {
         pb::PlaceRequest request;
         request.add_sizes(size);
         request.add_keys("k");
         request.mutable_config()->set_replica_num(replicas);
         for (int32_t id : preferred) request.mutable_config()->add_preferred(id);
         pb::PlaceReply reply;
         EXPECT_TRUE(f.service().Place(f.a(), request, &reply).ok());
         statuses.push_back(reply.grants(0).status());
       };
       place(64, 0, {});
       place(UINT64_MAX, 1, {});
       place(kSegmentBytes + 1, 1, {});
       place(64, 1, {99});
       place(64, 1, {-5});
       place(64, 3, {});
       place(64, 2, {0, 0});
       place(64, 1 << 20, {});
       return Values(statuses);
     },
     Values({ZVO_EINVAL, ZVO_ENOMEM, ZVO_ENOMEM, ZVO_ENODEV, ZVO_ENODEV, ZVO_ENODEV, ZVO_EINVAL,
             ZVO_ENODEV})},
    {"publish: keys and grants that do not pair up",
     [](RpcFixture& f) {
       pb::PublishRequest request;
       request.add_grant_ids(f.PlaceA(64, nullptr));
       request.add_keys("one");
       request.add_keys("two");
       pb::StatusList reply;
       return Of(f.service().Publish(f.a(), request, &reply), ListOf(reply.status()));
     },
     Refused()},
    {"publish: a key past the limit",
     [](RpcFixture& f) {
       pb::PublishRequest request;
       request.add_grant_ids(f.PlaceA(64, nullptr));
       request.add_keys(std::string(qor::zvo::engine::kMaxKeyBytes + 1, 'k'));
       pb::StatusList reply;
       return Of(f.service().Publish(f.a(), request, &reply), ListOf(reply.status()));
     },
     Refused()},
    {"publish: unknown grant ids and another client's grant",
     [](RpcFixture& f) {
       const uint64_t grant = f.PlaceA(64, nullptr);
       pb::PublishRequest request;
       for (uint64_t id : {uint64_t{0}, grant + 1000, UINT64_MAX}) {
         request.add_grant_ids(id);
         request.add_keys("k" + std::to_string(id));
       }
       pb::StatusList reply;
       EXPECT_TRUE(f.service().Publish(f.a(), request, &reply).ok());
       pb::PublishRequest theirs;
       theirs.add_grant_ids(grant);
       theirs.add_keys("stolen");
       pb::StatusList other;
       EXPECT_TRUE(f.service().Publish(f.b(), theirs, &other).ok());
       std::vector<int64_t> statuses = ListOf(reply.status());
       statuses.push_back(other.status(0));
       return Values(statuses);
     },
     Values({ZVO_EINVAL, ZVO_EINVAL, ZVO_EINVAL, ZVO_EINVAL})},
    {"abandon: an unknown grant and another client's grant",
     [](RpcFixture& f) {
       const uint64_t grant = f.PlaceA(64, nullptr);
       std::vector<int64_t> statuses;
       for (const auto& [caller, id] : {std::pair{f.a(), grant + 7}, std::pair{f.b(), grant}}) {
         pb::AbandonRequest request;
         request.set_grant_id(id);
         pb::Status reply;
         EXPECT_TRUE(f.service().Abandon(caller, request, &reply).ok());
         statuses.push_back(reply.status());
       }
       return Values(statuses);
     },
     Values({ZVO_ENOENT, ZVO_ENOENT})},
    {"keys requests: too many keys, a key past the limit",
     [](RpcFixture& f) {
       std::vector<int64_t> codes;
       for (bool many : {true, false}) {
         pb::KeysRequest request;
         if (many) {
           for (size_t i = 0; i <= qor::zvo::engine::kMaxBatch; ++i) request.add_keys("");
         } else {
           request.add_keys(std::string(qor::zvo::engine::kMaxKeyBytes + 1, 'k'));
         }
         pb::FindReply found;
         pb::StatusList statuses;
         pb::RecordList records;
         codes.push_back(f.service().FindForRead(f.a(), request, &found).error_code());
         codes.push_back(f.service().ContainsEach(f.a(), request, &statuses).error_code());
         codes.push_back(f.service().Describe(f.a(), request, &records).error_code());
         codes.push_back(f.service().Remove(f.a(), request, &statuses).error_code());
         pb::LeaseRequest lease;
         *lease.mutable_keys() = request.keys();
         codes.push_back(f.service().AddLeases(f.a(), lease, &statuses).error_code());
         codes.push_back(f.service().DropLeases(f.a(), lease, &statuses).error_code());
         if (found.found_size() + statuses.status_size() + records.records_size() != 0) {
           codes.push_back(-1);  // a refused request answers nothing
         }
       }
       return Values(codes);
     },
     Values(std::vector<int64_t>(12, grpc::StatusCode::INVALID_ARGUMENT))},
    {"allocate: keys and sizes that do not pair up",
     [](RpcFixture& f) {
       pb::AllocateRequest request;
       request.add_keys("one");
       request.add_sizes(64);
       request.add_sizes(64);
       request.set_medium(ZVO_MEDIA_DRAM);
       pb::AddressList reply;
       return Of(f.service().Allocate(f.a(), request, &reply), ListOf(reply.addresses()));
     },
     Refused()},
    {"allocate: an unknown medium, a tier the client lacks, huge sizes",
     [](RpcFixture& f) {
       std::vector<int64_t> addresses;
       auto allocate = [&](uint32_t medium, uint64_t size) {
         pb::AllocateRequest request;
         request.add_keys("k");
         request.add_sizes(size);
         request.set_medium(medium);
         pb::AddressList reply;
         EXPECT_TRUE(f.service().Allocate(f.a(), request, &reply).ok());
         addresses.push_back(static_cast<int64_t>(reply.addresses(0)));
       };
       allocate(9, 64);
       allocate(ZVO_MEDIA_DEVICE, 64);
       allocate(ZVO_MEDIA_DRAM, UINT64_MAX);
       allocate(ZVO_MEDIA_DRAM, kSegmentBytes + 1);
       return Values(addresses);
     },
     Values({0, 0, 0, 0})},
    {"pin: addresses outside every block, past a block's end, of a stale generation",
     [](RpcFixture& f) {
       const uint64_t address = f.AllocateA("two-phase", 4096);
       const auto at = qor::zvo::engine::UnpackAddress(address);
       std::vector<int64_t> statuses;
       auto pin = [&](uint64_t where, uint64_t length, bool for_write) {
         pb::PinRequest request;
         request.set_address(where);
         request.set_length(length);
         request.set_for_write(for_write);
         pb::PinReply reply;
         EXPECT_TRUE(f.service().PinRange(f.a(), request, &reply).ok());
         statuses.push_back(reply.status());
       };
       pin(0, 1, false);
       pin(UINT64_MAX, 1, true);
       pin(address, 4097, true);
       pin(address, UINT64_MAX, false);
       pin(address + 4000, 200, true);
       pin(qor::zvo::engine::PackAddress(at.segment, at.generation + 1, at.offset), 1, true);
       pin(qor::zvo::engine::PackAddress(at.segment, at.generation, at.offset + 2 * kSegmentBytes),
           1, true);
       return Values(statuses);
     },
     Values({ZVO_EFAULT, ZVO_EFAULT, ZVO_EFAULT, ZVO_EFAULT, ZVO_EFAULT, ZVO_EFAULT,
             ZVO_EFAULT})},
    {"pin for write: a published object's block",
     [](RpcFixture& f) {
       uint64_t address = 0;
       const uint64_t grant = f.PlaceA(64, &address);
       pb::PublishRequest publish;
       publish.add_grant_ids(grant);
       publish.add_keys("published");
       pb::StatusList published;
       EXPECT_TRUE(f.service().Publish(f.a(), publish, &published).ok());
       EXPECT_EQ(published.status(0), ZVO_OK);
       pb::PinRequest request;
       request.set_address(address);
       request.set_length(64);
       request.set_for_write(true);
       pb::PinReply reply;
       EXPECT_TRUE(f.service().PinRange(f.a(), request, &reply).ok());
       pb::KeysRequest remove;
       remove.add_keys("published");  // the table's check counts objects: take it away again
       pb::StatusList removed;
       EXPECT_TRUE(f.service().Remove(f.a(), remove, &removed).ok());
       return Values({reply.status(), removed.status(0)});
     },
     Values({ZVO_EFAULT, ZVO_OK})},
    {"unpin: unknown pin ids and another client's pin",
     [](RpcFixture& f) {
       const uint64_t address = f.AllocateA("two-phase", 4096);
       pb::PinRequest pin;
       pin.set_address(address);
       pin.set_length(16);
       pb::PinReply pinned;
       EXPECT_TRUE(f.service().PinRange(f.a(), pin, &pinned).ok());
       EXPECT_EQ(pinned.status(), ZVO_OK);
       std::vector<int64_t> statuses;
       for (const auto& [caller, id] :
            {std::pair{f.a(), uint64_t{0}}, std::pair{f.a(), UINT64_MAX},
             std::pair{f.b(), pinned.pin_id()}}) {
         pb::UnpinRequest request;
         request.set_pin_id(id);
         pb::Status reply;
         EXPECT_TRUE(f.service().Unpin(caller, request, &reply).ok());
         statuses.push_back(reply.status());
       }
       return Values(statuses);
     },
     Values({ZVO_ENOENT, ZVO_ENOENT, ZVO_ENOENT})},
    {"finish: keys and results that do not pair up",
     [](RpcFixture& f) {
       pb::FinishRequest request;
       request.add_keys("one");
       pb::StatusList reply;
       return Of(f.service().Finish(f.a(), request, &reply), ListOf(reply.status()));
     },
     Refused()},
    {"finish: an unknown key and another client's allocation",
     [](RpcFixture& f) {
       f.AllocateA("theirs", 64);
       std::vector<int64_t> statuses;
       for (const auto& [caller, key] :
            {std::pair{f.a(), std::string("never allocated")}, std::pair{f.b(), std::string("theirs")}}) {
         pb::FinishRequest request;
         request.add_keys(key);
         request.add_results(ZVO_OK);
         pb::StatusList reply;
         EXPECT_TRUE(f.service().Finish(caller, request, &reply).ok());
         statuses.push_back(reply.status(0));
       }
       return Values(statuses);
     },
     Values({ZVO_ENOENT, ZVO_ENOENT})},
    {"describe segment: unknown ids",
     [](RpcFixture& f) {
       std::vector<int64_t> statuses;
       for (uint32_t id : {0u, f.segment_a() + 1000, UINT32_MAX}) {
         pb::SegmentRequest request;
         request.set_segment_id(id);
         pb::SegmentReply reply;
         EXPECT_TRUE(f.service().DescribeSegment(f.a(), request, &reply).ok());
         statuses.push_back(reply.status());
       }
       return Values(statuses);
     },
     Values({ZVO_ENOENT, ZVO_ENOENT, ZVO_ENOENT})},
};

INSTANTIATE_TEST_SUITE_P(Calls, HostileRequest, ::testing::ValuesIn(kCallCases));

// Every handler refuses a call without a session: no token, an empty one, one that is not a
// number, one of no client.
TEST(HostileRequestTokens, EveryHandlerRefusesACallWithoutASession) {
  RpcFixture fixture;
  MetaRpcService& s = fixture.service();
  RpcCaller missing;
  const RpcCaller callers[] = {missing,
                               Token(""),
                               Token("12ab"),
                               Token("-1"),
                               Token("1"),
                               Token(std::string(32, '0')),
                               Token(std::string(33, 'a')),
                               Token(std::string(31, 'a') + "g")};
  for (const RpcCaller& caller : callers) {
    SCOPED_TRACE("token '" + caller.token + "'");
    pb::Status status;
    pb::StatusList statuses;
    std::vector<grpc::Status> answers = {
        s.Session(caller, [](const pb::SessionBeat&) { return true; }, [] { return false; }),
        s.Leave(caller, {}, &status),
        [&] { pb::PlaceReply r; return s.Place(caller, {}, &r); }(),
        s.Publish(caller, {}, &statuses),
        s.Abandon(caller, {}, &status),
        [&] { pb::FindReply r; return s.FindForRead(caller, {}, &r); }(),
        s.ContainsEach(caller, {}, &statuses),
        [&] { pb::RecordList r; return s.Describe(caller, {}, &r); }(),
        s.Remove(caller, {}, &statuses),
        s.RemoveAll(caller, {}, &status),
        s.AddLeases(caller, {}, &statuses),
        s.DropLeases(caller, {}, &statuses),
        [&] { pb::AddressList r; return s.Allocate(caller, {}, &r); }(),
        [&] { pb::PinReply r; return s.PinRange(caller, {}, &r); }(),
        s.Unpin(caller, {}, &status),
        s.Finish(caller, {}, &statuses),
        [&] { pb::SegmentReply r; return s.DescribeSegment(caller, {}, &r); }(),
        s.Ping(caller, {}, &status),
        [&] { pb::ExtentReply r; return s.TakeExtent(caller, {}, &r); }(),
        [&] { pb::ExtentPublishReply r; return s.PublishInExtent(caller, {}, &r); }(),
    };
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].error_code(), grpc::StatusCode::FAILED_PRECONDITION) << "handler " << i;
    }
  }
  EXPECT_EQ(s.client_count(), 2u);
}

// A client whose session broke joins again with its own segment, naming the id it had and
// proving itself with its old token: its old entry goes (its token with it), its file stays,
// and the new entry serves. The id alone, or a wrong token, takes nothing.
TEST(HostileRequestTokens, AClientJoiningAgainWithItsSegmentReplacesItsOldEntry) {
  RpcFixture fixture;
  pb::SegmentOffer offer = Offer(fixture.path_a(), kSegmentBytes);
  offer.set_previous_id(fixture.segment_a() + 1);  // not its id: someone else's file
  EXPECT_EQ(fixture.Join({offer}), Values({ZVO_EEXIST, 0}));
  offer.set_previous_id(fixture.segment_a());
  EXPECT_EQ(fixture.Join({offer}), Values({ZVO_EEXIST, 0})) << "the id without the token";
  pb::JoinRequest request;
  *request.add_segments() = offer;
  request.set_host(qor::zvo::engine::HostIdentity());
  request.set_pid(getpid());
  std::string wrong = fixture.raw_token_a();
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  request.set_previous_token(wrong);
  pb::JoinReply refused;
  ASSERT_TRUE(fixture.service().Join(RpcCaller(), request, &refused).ok());
  EXPECT_EQ(refused.status(), ZVO_EEXIST) << "a token one bit away";
  request.set_previous_token(fixture.raw_token_a());
  pb::JoinReply reply;
  ASSERT_TRUE(fixture.service().Join(RpcCaller(), request, &reply).ok());
  EXPECT_EQ(reply.status(), ZVO_OK) << reply.why();
  EXPECT_EQ(fixture.service().client_count(), 2u);
  struct stat st = {};
  EXPECT_EQ(stat(fixture.path_a().c_str(), &st), 0) << "the memory stays";
  pb::KeysRequest keys;
  pb::StatusList statuses;
  EXPECT_EQ(fixture.service().ContainsEach(fixture.a(), keys, &statuses).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(fixture.service()
                  .ContainsEach(Token(qor::zvo::engine::TokenText(reply.token())), keys, &statuses)
                  .ok());
}

// Among standby services, a call meant for another term than the service's finds no session
// (it was meant for a leader before or after this one); one that names no term, or this one, is
// served; a join reply names the term.
TEST(HostileRequestTokens, ACallMeantForAnotherTermFindsNoSession) {
  RpcFixture fixture;
  fixture.service().set_term(7);
  pb::KeysRequest keys;
  keys.add_keys("k");
  for (const auto& [term, code] : {std::pair<uint64_t, grpc::StatusCode>{6, grpc::StatusCode::FAILED_PRECONDITION},
                                   {8, grpc::StatusCode::FAILED_PRECONDITION},
                                   {7, grpc::StatusCode::OK},
                                   {0, grpc::StatusCode::OK}}) {
    RpcCaller caller = fixture.a();
    caller.term = term;
    pb::StatusList statuses;
    EXPECT_EQ(fixture.service().ContainsEach(caller, keys, &statuses).error_code(), code)
        << "term " << term;
    pb::Status pong;
    EXPECT_EQ(fixture.service().Ping(caller, {}, &pong).error_code(), code) << "term " << term;
    EXPECT_EQ(pong.status(), code == grpc::StatusCode::OK ? ZVO_OK : 0) << "term " << term;
  }
  pb::JoinRequest request;
  request.set_host(qor::zvo::engine::HostIdentity());
  pb::JoinReply reply;
  ASSERT_TRUE(fixture.service().Join(RpcCaller(), request, &reply).ok());
  EXPECT_EQ(reply.status(), ZVO_OK) << reply.why();
  EXPECT_EQ(reply.term(), 7u);
}

// A ping answers ZVO_OK for a live session only: the same token after its client left, or a
// neighbour of it, finds no session, and the other client's session is untouched.
TEST(HostileRequestTokens, APingAnswersForALiveSessionOnly) {
  RpcFixture fixture;
  MetaRpcService& s = fixture.service();
  auto ping = [&](const RpcCaller& caller) {
    pb::Status pong;
    const grpc::Status status = s.Ping(caller, {}, &pong);
    return Of(status, {pong.status()});
  };
  EXPECT_EQ(ping(fixture.a()), Values({ZVO_OK}));
  EXPECT_EQ(ping(Token(NeighbourToken(fixture.a().token))), NoSession());
  pb::Status left;
  ASSERT_TRUE(s.Leave(fixture.a(), {}, &left).ok());
  EXPECT_EQ(ping(fixture.a()), NoSession());
  EXPECT_EQ(ping(fixture.b()), Values({ZVO_OK}));
}

// A refused path is shown in the log and the reply without its control bytes and cut short: a
// client cannot write lines of its own into the service's log, nor flood it.
TEST(HostileRequestTokens, ARefusedPathIsShownPrintableAndShort) {
  RpcFixture fixture;
  pb::JoinRequest request;
  *request.add_segments() =
      Offer("/dev/shm/zelvo-x\n[error] forged line\r" + std::string(100000, 'a'), 4096);
  request.set_host(qor::zvo::engine::HostIdentity());
  pb::JoinReply reply;
  ASSERT_TRUE(fixture.service().Join(RpcCaller(), request, &reply).ok());
  EXPECT_EQ(reply.status(), ZVO_EINVAL);
  EXPECT_EQ(reply.why().find_first_of("\n\r"), std::string::npos) << reply.why();
  EXPECT_LT(reply.why().size(), 400u);
  EXPECT_NE(reply.why().find("zelvo-x?[error] forged line?"), std::string::npos) << reply.why();
}

// The good path through the same handlers, so the table's refusals are not refusals of
// everything: a place, publish, find and describe of one object by the other client.
TEST(HostileRequestTokens, AWellFormedRequestIsServed) {
  RpcFixture fixture;
  uint64_t address = 0;
  const uint64_t grant = fixture.PlaceA(100, &address);
  pb::PublishRequest publish;
  publish.add_grant_ids(grant);
  publish.add_keys("object");
  pb::StatusList published;
  ASSERT_TRUE(fixture.service().Publish(fixture.a(), publish, &published).ok());
  EXPECT_EQ(ListOf(published.status()), std::vector<int64_t>{ZVO_OK});
  pb::KeysRequest find;
  find.add_keys("object");
  pb::FindReply found;
  ASSERT_TRUE(fixture.service().FindForRead(fixture.b(), find, &found).ok());
  ASSERT_EQ(found.found_size(), 1);
  EXPECT_EQ(found.found(0).status(), ZVO_OK);
  EXPECT_EQ(found.found(0).size(), 100u);
  EXPECT_EQ(found.found(0).location().address(), address);
  pb::SegmentRequest segment;
  segment.set_segment_id(fixture.segment_a());
  pb::SegmentReply described;
  ASSERT_TRUE(fixture.service().DescribeSegment(fixture.b(), segment, &described).ok());
  EXPECT_EQ(described.status(), ZVO_OK);
  EXPECT_EQ(described.path(), fixture.path_a());
  struct stat st = {};
  ASSERT_EQ(stat(fixture.path_a().c_str(), &st), 0);
  EXPECT_EQ(described.inode(), st.st_ino);
}

}  // namespace
}  // namespace zvo_test
