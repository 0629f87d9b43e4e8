// The socket mutator of set_tcp_keepalive.
//
// gRPC installs headers that name grpc_socket_mutator but do not define it;
// its layout (a vtable pointer, then a reference count) and the vtable's
// (mutate_fd, compare, destroy, mutate_fd_2) are those of gRPC 1.51, which
// scripts/deps.txt pins. grpc_socket_mutator_init is exported by libgrpc.
#include "wire/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <grpc/support/sync.h>

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace tavrel::wire {
namespace {

// The gRPC struct must come first so a grpc_socket_mutator* is this object.
struct KeepaliveMutator {
  grpc_socket_mutator base;
  int idle_seconds;
};

bool mutate(int fd, grpc_socket_mutator* mutator) {
  const int idle = reinterpret_cast<KeepaliveMutator*>(mutator)->idle_seconds;
  const int on = 1;
  // Unix-domain and other sockets refuse the TCP options; gRPC does not
  // dial those for this client, but a refusal must not fail the connection.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return true;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  return true;
}

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  const int x = reinterpret_cast<KeepaliveMutator*>(a)->idle_seconds;
  const int y = reinterpret_cast<KeepaliveMutator*>(b)->idle_seconds;
  return x < y ? -1 : (x > y ? 1 : 0);
}

void destroy(grpc_socket_mutator* mutator) { delete reinterpret_cast<KeepaliveMutator*>(mutator); }

const grpc_socket_mutator_vtable kVtable = {mutate, compare, destroy, nullptr};

}  // namespace

void set_tcp_keepalive(grpc::ChannelArguments& args, std::chrono::seconds idle) {
  auto* mutator = new KeepaliveMutator{};
  mutator->idle_seconds = static_cast<int>(std::clamp<std::chrono::seconds::rep>(idle.count(), 1, 1 << 20));
  grpc_socket_mutator_init(&mutator->base, &kVtable);
  args.SetSocketMutator(&mutator->base);
}

}  // namespace tavrel::wire
