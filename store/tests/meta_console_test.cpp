// meta_console_test.cpp: the meta service's operator's console (observe/meta_console.cpp) with a
// console written in the tests (test_console.h) on 127.0.0.1:7002 and a role source of the
// test's own: what each command asks of the role source, and what it answers for each role.
#include "observe/meta_console.h"

#include <mutex>
#include <string>
#include <vector>

#include "meta.h"
#include "test_console.h"

namespace {

using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaConsole;
using qor::zvo::engine::RoleDetail;
using qor::zvo::engine::ServiceRole;

constexpr char kUnknown[] = "config store: get: Deadline Exceeded (gRPC status 4)";

// A service in `state` whose config store does not answer: each call is recorded with the
// detail it asked for; a standby asked who leads says it could not learn that.
class RecordingRole {
 public:
  explicit RecordingRole(ServiceRole::State state) : state_(state) {}

  // From now on a standby asked who leads also reports a mirror of the leader's changes (with
  // `synced` false: one that has taken no snapshot yet).
  void KeepMirror(bool synced) {
    std::lock_guard<std::mutex> lock(mutex_);
    mirror_ = synced ? 2 : 1;
  }

  ServiceRole operator()(RoleDetail detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(detail);
    ServiceRole role;
    role.state = state_;
    role.address = "tcp://10.0.0.1:5000";
    role.config_store = "etcd://10.0.0.9:2379";
    if (state_ == ServiceRole::State::kLeader) role.epoch = 7;
    if (state_ == ServiceRole::State::kStandby && detail == RoleDetail::kWithLeader) {
      role.leader_unknown = kUnknown;
      role.mirror_kept = mirror_ != 0;
      role.mirror_synced = mirror_ == 2;
      if (role.mirror_synced) {
        role.mirror_epoch = 6;
        role.mirror_objects = 12;
        role.mirror_leased = 4;
      }
    }
    return role;
  }

  std::vector<RoleDetail> TakeAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RoleDetail> asked;
    asked.swap(asked_);
    return asked;
  }

 private:
  const ServiceRole::State state_;
  std::mutex mutex_;
  std::vector<RoleDetail> asked_;  // guarded by mutex_
  int mirror_ = 0;                 // guarded by mutex_; 0 none, 1 not synced, 2 synced
};

// The status of a command's done frame (CLI_STATUS_*), or -1 when the command did not end.
int64_t Status(const std::vector<Frame>& frames) {
  if (frames.empty() || frames.back().type != CLI_MSG_DONE ||
      frames.back().payload.size() != CLI_STATUS_SIZE) {
    return -1;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(frames.back().payload.data());
  return (int64_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

class MetaConsoleTest : public ::testing::Test {
 protected:
  // Starts the meta's console with a role source in `state` and attaches the test's console.
  void Start(ServiceRole::State state) {
    console_.reset(new TestConsole);
    ASSERT_TRUE(console_->listening()) << "cannot listen on 127.0.0.1:7002";
    role_ = std::make_shared<RecordingRole>(state);
    std::string why;
    meta_console_ = MetaConsole::Start(std::make_shared<Meta>("console-test"), "meta-test",
                                       [role = role_](RoleDetail detail) {
                                         return (*role)(detail);
                                       },
                                       &why);
    ASSERT_NE(meta_console_, nullptr) << why;
    ASSERT_TRUE(console_->Attach());
  }

  void TearDown() override {
    meta_console_.reset();
    console_.reset();
  }

  // Runs `line`; its output, its status in `status`.
  std::string Run(const std::string& line, int64_t* status) {
    const std::vector<Frame> frames = console_->Exec(++seq_, line);
    *status = Status(frames);
    return OutputText(frames);
  }

  std::unique_ptr<TestConsole> console_;
  std::shared_ptr<RecordingRole> role_;
  std::unique_ptr<MetaConsole> meta_console_;
  uint32_t seq_ = 0;
};

const char* const kStoreCommands[] = {"stat", "clients", "keys", "key k", "evict 50"};

// A standby refuses the store's commands from its own state: the role source is asked for the
// state only, never for who leads (which would be a read of the config store).
TEST_F(MetaConsoleTest, AStandbyRefusesTheStoresCommandsWithoutAskingWhoLeads) {
  Start(ServiceRole::State::kStandby);
  for (const char* line : kStoreCommands) {
    int64_t status = 0;
    const std::string said = Run(line, &status);
    EXPECT_EQ(status, CLI_STATUS_FAILED) << line;
    EXPECT_NE(said.find("stands by and serves no store"), std::string::npos) << line << ": "
                                                                             << said;
    EXPECT_EQ(role_->TakeAsked(), std::vector<RoleDetail>{RoleDetail::kState}) << line;
  }
  int64_t status = -1;
  Run("log_level", &status);
  EXPECT_EQ(status, CLI_STATUS_OK);
  EXPECT_TRUE(role_->TakeAsked().empty()) << "log_level needs no role";
}

// `role` asks who leads; when the config store did not answer it says why, and succeeds: the
// command ran, the leader is what it could not learn.
TEST_F(MetaConsoleTest, RoleOnAStandbyAsksWhoLeadsAndSaysWhyItIsUnknown) {
  Start(ServiceRole::State::kStandby);
  int64_t status = -1;
  EXPECT_EQ(Run("role", &status),
            std::string("standby on etcd://10.0.0.9:2379, to serve tcp://10.0.0.1:5000 once "
                        "elected; the leader is unknown: ") + kUnknown + "\n");
  EXPECT_EQ(status, CLI_STATUS_OK);
  EXPECT_EQ(role_->TakeAsked(), std::vector<RoleDetail>{RoleDetail::kWithLeader});
  EXPECT_EQ(Run("role --json", &status),
            std::string("{\"role\":\"standby\",\"address\":\"tcp://10.0.0.1:5000\","
                        "\"config_store\":\"etcd://10.0.0.9:2379\",\"leader\":null,"
                        "\"leader_unknown\":\"") + kUnknown + "\"}\n");
  EXPECT_EQ(status, CLI_STATUS_OK);
  EXPECT_EQ(role_->TakeAsked(), std::vector<RoleDetail>{RoleDetail::kWithLeader});
}

// A standby that follows the leader's changes says how far its mirror got, in both forms; one
// that took no snapshot yet says so.
TEST_F(MetaConsoleTest, RoleOnAFollowingStandbyShowsItsMirror) {
  Start(ServiceRole::State::kStandby);
  const std::string head = std::string("standby on etcd://10.0.0.9:2379, to serve "
                                       "tcp://10.0.0.1:5000 once elected; the leader is "
                                       "unknown: ") + kUnknown + "\n";
  const std::string json_head =
      std::string("{\"role\":\"standby\",\"address\":\"tcp://10.0.0.1:5000\","
                  "\"config_store\":\"etcd://10.0.0.9:2379\",\"leader\":null,"
                  "\"leader_unknown\":\"") + kUnknown + "\"";
  int64_t status = -1;
  role_->KeepMirror(false);
  EXPECT_EQ(Run("role", &status), head + "mirror of the leader's changes: no snapshot taken yet\n");
  EXPECT_EQ(Run("role --json", &status),
            json_head + ",\"mirror\":{\"synced\":false,\"epoch\":0,\"objects\":0,"
                        "\"leased\":0}}\n");
  role_->KeepMirror(true);
  EXPECT_EQ(Run("role", &status),
            head + "mirror of the leader's changes (epoch 6): objects 12, leased 4\n");
  EXPECT_EQ(Run("role --json", &status),
            json_head + ",\"mirror\":{\"synced\":true,\"epoch\":6,\"objects\":12,"
                        "\"leased\":4}}\n");
  EXPECT_EQ(status, CLI_STATUS_OK);
}

// A leader answers the store's commands, having asked for its state only.
TEST_F(MetaConsoleTest, ALeaderServesTheStoresCommandsAskingForItsStateOnly) {
  Start(ServiceRole::State::kLeader);
  int64_t status = -1;
  EXPECT_EQ(Run("keys", &status), "0 of 0 keys\n");
  EXPECT_EQ(status, CLI_STATUS_OK);
  EXPECT_EQ(role_->TakeAsked(), std::vector<RoleDetail>{RoleDetail::kState});
  EXPECT_EQ(Run("role", &status),
            "leader of epoch 7 on etcd://10.0.0.9:2379, serving tcp://10.0.0.1:5000\n");
  EXPECT_EQ(status, CLI_STATUS_OK);
}

}  // namespace
