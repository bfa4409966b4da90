// socket_hook.cpp: gRPC's socket mutator around a std::function (see socket_hook.h).
#include "rpc/socket_hook.h"

#include <grpc/support/sync.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <utility>

// gRPC's socket mutator, as its core declares it (src/core/lib/iomgr/socket_mutator.h): the
// struct is public as GRPC_ARG_SOCKET_MUTATOR's value, its layout is not in the installed
// headers. These declarations match the library this is built with (its symbols are C++);
// another gRPC needs them checked again.
#include <grpcpp/version_info.h>
#if GRPC_CPP_VERSION_MAJOR != 1 || GRPC_CPP_VERSION_MINOR != 51
#error "check the socket mutator declarations of socket_hook.cpp against this gRPC"
#endif

typedef enum {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
} grpc_fd_usage;

typedef struct {
  int fd;
  grpc_fd_usage usage;
} grpc_mutate_socket_info;

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);

namespace qor::zvo::engine {
namespace {

// The mutator gRPC holds (and destroys through the vtable) with the hook behind it.
struct HookMutator {
  grpc_socket_mutator base;  // first: gRPC's pointer is this struct's
  SocketHook hook;
  // Set once the hook is: gRPC's core hands the mutator to its threads out of the thread
  // sanitizer's sight, and this makes the hand-over one it sees.
  std::atomic<bool> ready{false};
};

bool MutateFd2(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator) {
  const SocketUse use = info->usage == GRPC_FD_CLIENT_CONNECTION_USAGE ? SocketUse::kClientConnection
                        : info->usage == GRPC_FD_SERVER_LISTENER_USAGE ? SocketUse::kServerListener
                                                                       : SocketUse::kServerConnection;
  HookMutator& hooked = *reinterpret_cast<HookMutator*>(mutator);
  // Always true here (set before the mutator is given away); the load is the hand-over's
  // acquire.
  hooked.ready.load(std::memory_order_acquire);
  return hooked.hook(info->fd, use);
}

bool MutateFd(int, grpc_socket_mutator*) { return true; }  // gRPC calls mutate_fd_2 when set

int Compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  return std::less<>()(a, b) ? -1 : std::less<>()(b, a) ? 1 : 0;
}

void Destroy(grpc_socket_mutator* mutator) { delete reinterpret_cast<HookMutator*>(mutator); }

const grpc_socket_mutator_vtable kHookVtable = {MutateFd, Compare, Destroy, MutateFd2};

}  // namespace

void SetSocketHook(grpc::ChannelArguments* arguments, SocketHook hook) {
  auto* mutator = new HookMutator();
  mutator->hook = std::move(hook);
  mutator->ready.store(true, std::memory_order_release);
  grpc_socket_mutator_init(&mutator->base, &kHookVtable);
  arguments->SetSocketMutator(&mutator->base);  // the arguments own it from here
}

}  // namespace qor::zvo::engine
