// A plain TCP connection to a loopback port.
#include "wire/loopback_socket_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tavrel::wire::testing {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port goes out in network byte order: 8080 is 0x1F90 and is stored as bytes 1F 90.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // The descriptor is closed first, since a caller that gets -1 has nothing to close.
    return -1;
  }
  return fd;
}

bool loopback_port_refuses(int port) {
  const int fd = connect_loopback(port);
  // Every -1 counts as a refusal, even one from socket().
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace tavrel::wire::testing
