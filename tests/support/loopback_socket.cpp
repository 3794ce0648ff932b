/*
 * Wraps the system's TCP calls so that callers see one socket type and one failure value on both
 * platforms. Each call converts its qintptr to the native handle, and open_tcp and accept_one turn
 * the system's invalid value back into NO_SOCKET. A server goes through open_tcp, bind_loopback
 * and listen_on, then wait_readable and accept_one; a client goes from open_tcp to
 * connect_loopback. The caller owns every socket it gets and must close it.
 */
#include "loopback_socket.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace loopback {

namespace {

#ifdef _WIN32
using native_t = SOCKET;
using length_t = int;

native_t native(qintptr s) {
  return s == NO_SOCKET ? INVALID_SOCKET : native_t(s);
}

// Winsock must be started before the first socket call; call_once keeps that to a single start
// even when several threads open sockets together.
void start_sockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
#else
using native_t = int;
using length_t = socklen_t;

native_t native(qintptr s) {
  return native_t(s);
}

void start_sockets() {}
#endif

sockaddr_in loopback_address(quint16 port) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

qintptr open_tcp() {
  start_sockets();
  const native_t s = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
  return s == INVALID_SOCKET ? NO_SOCKET : qintptr(s);
#else
  return s < 0 ? NO_SOCKET : qintptr(s);
#endif
}

void close_socket(qintptr s) {
  if (s == NO_SOCKET) return;
#ifdef _WIN32
  ::closesocket(native(s));
#else
  ::close(native(s));
#endif
}

bool bind_loopback(qintptr s, quint16 port, bool reuse_address) {
  if (reuse_address) {
    // Windows lets SO_REUSEADDR bind over a port another socket listens on; exclusive use is its
    // counterpart of the POSIX meaning (a port in TIME_WAIT may be bound again).
#ifdef _WIN32
    const BOOL one = TRUE;
    ::setsockopt(native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
    // Set before bind, because bind is the call that consults it.
    const int one = 1;
    ::setsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  }
  const sockaddr_in addr = loopback_address(port);
  return ::bind(native(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool listen_on(qintptr s, int backlog) {
  return ::listen(native(s), backlog) == 0;
}

bool connect_loopback(qintptr s, quint16 port) {
  const sockaddr_in addr = loopback_address(port);
  return ::connect(native(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// After a bind to port 0 this is how the caller learns which port the system chose.
quint16 local_port(qintptr s) {
  sockaddr_in addr = loopback_address(0);
  length_t len = sizeof addr;
  if (::getsockname(native(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

qintptr accept_one(qintptr s) {
  const native_t c = ::accept(native(s), nullptr, nullptr);
#ifdef _WIN32
  return c == INVALID_SOCKET ? NO_SOCKET : qintptr(c);
#else
  return c < 0 ? NO_SOCKET : qintptr(c);
#endif
}

// poll also reports hang-ups and errors as ready, so the receive or accept that follows tells them
// from data.
int wait_readable(qintptr s, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{native(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
#else
  pollfd p{native(s), POLLIN, 0};
  return ::poll(&p, 1, ms);
#endif
}

// May take fewer bytes than asked, so the caller has to send the rest itself.
long send_some(qintptr s, const char* data, std::size_t size) {
#ifdef _WIN32
  return ::send(native(s), data, int(size), 0);
#else
  return long(::send(native(s), data, size, MSG_NOSIGNAL));
#endif
}

long receive_some(qintptr s, char* data, std::size_t size) {
#ifdef _WIN32
  return ::recv(native(s), data, int(size), 0);
#else
  return long(::recv(native(s), data, size, 0));
#endif
}

void shutdown_both(qintptr s) {
#ifdef _WIN32
  ::shutdown(native(s), SD_BOTH);
#else
  ::shutdown(native(s), SHUT_RDWR);
#endif
}

void reset_on_close(qintptr s) {
  // Lingering switched on with a time of zero makes close drop unsent data and reset the
  // connection.
  linger lg{1, 0};
  ::setsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

}  // namespace loopback
