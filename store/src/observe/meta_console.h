// meta_console.h: the operator's console of a meta service, on the project's console library.
//
// While a meta service runs with its console switched on, a console agent in the service
// process connects to the console tool on this machine (`consolet`, 127.0.0.1:7002) and serves
// these commands, each with a --json form for scripts:
//
//   stat                  objects, bytes, capacity and use per tier and per client
//   clients               id, name, host, process id, segments, objects, bytes and address
//                         (ip:port its calls came from at its join) per client
//   keys [PREFIX] [LIMIT] the committed keys that start with PREFIX (at most LIMIT, 100)
//   key KEY               one object: size, lease, and its replicas as KeyInfo shows them
//   evict PERCENT         evicts what may go until every segment is at most PERCENT full
//   log_level [LEVEL]     shows or sets the service's log level
//   role                  the only service, the leader (its term) or a standby (and who leads)
//
// A standby's console runs while it waits: `role` and `log_level` answer, the commands about
// the store fail (a standby serves no store until it is elected). The commands read the meta
// through its introspection calls (meta.h) and change nothing but what `evict` and `log_level`
// name. They run on the agent's thread, one at a time. Only `role` may ask the config store
// (who leads, on a standby); the other commands learn what the service is from its own state.
//
// The console is switched on by the process that runs the service (the `zelvo-meta` command,
// through zvo_meta_console_enable), never by the module or an environment variable.
#ifndef ZVO_STORE_OBSERVE_META_CONSOLE_H
#define ZVO_STORE_OBSERVE_META_CONSOLE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "meta.h"

namespace qor::zvo::engine {

// What a meta service is among its peers, as `role` shows it.
struct ServiceRole {
  enum class State { kSingle, kLeader, kStandby };
  State state = State::kSingle;  // kSingle: no standbys (ha_enable off)
  std::string address;           // what it serves, or will serve once elected
  std::string config_store;      // the config store's URL (kLeader, kStandby)
  int64_t epoch = 0;             // kLeader: its term's epoch
  // kStandby: who leads as the config store says (epoch 0: nobody), or why it could not say.
  std::string leader;
  int64_t leader_epoch = 0;
  std::string leader_unknown;
  // kStandby with backup_enable, asked with RoleDetail::kWithLeader: its mirror of the leader's
  // changes (mirror_kept false: it keeps none). Synced once a snapshot was taken and no gap
  // seen since; then the term it follows, the objects it holds and how many are leased now.
  bool mirror_kept = false;
  bool mirror_synced = false;
  uint64_t mirror_epoch = 0;
  uint64_t mirror_objects = 0;
  uint64_t mirror_leased = 0;
};
// How much of a ServiceRole a RoleSource is asked for.
enum class RoleDetail {
  // state, address, config_store and epoch, from the service's own state at once: no call
  // leaves the process, so it cannot wait on the config store. The leader fields are not
  // asked for (a source leaves them empty, or says why it could not fill them).
  kState,
  // the same and, on a standby, who leads (leader and leader_epoch, or leader_unknown): one read
  // of the config store, which its client bounds by its call deadline.
  kWithLeader,
};
// Called on the console's thread for each command: the service's role at that moment, in the
// detail asked for. It must return (not wait without bound) and may be called after the
// service stopped leading or standing by.
using RoleSource = std::function<ServiceRole(RoleDetail detail)>;

class MetaConsole {
 public:
  // The agent name asked for by zvo_meta_console_enable; false when the console is off.
  static bool Requested(std::string* agent_name);
  // Registers the commands for `meta` and starts the agent named `agent_name`; `role` tells
  // what the service is (null: the only one). Null with the reason in `why` when the agent
  // cannot start (or another console runs in this process).
  static std::unique_ptr<MetaConsole> Start(std::shared_ptr<Meta> meta,
                                            const std::string& agent_name, RoleSource role,
                                            std::string* why);
  // Stops the agent and unregisters the commands; a command still running finishes on the
  // meta it started with.
  ~MetaConsole();
  MetaConsole(const MetaConsole&) = delete;
  MetaConsole& operator=(const MetaConsole&) = delete;

 private:
  explicit MetaConsole(int agent_id) : agent_id_(agent_id) {}
  int agent_id_;
};

}  // namespace qor::zvo::engine

// Switches the operator's console on for the meta services this process runs from now on
// (MetaService.main / MainForPython), under the agent name `agent_name` (1 to 63 characters;
// null or empty: "zelvo-meta"). Answers 0, or ZVO_EINVAL for a name too long.
extern "C" int32_t zvo_meta_console_enable(const char* agent_name);

#endif  // ZVO_STORE_OBSERVE_META_CONSOLE_H
