#pragma once

// The few socket calls of the test servers, on BSD sockets or on Winsock. A socket is a qintptr
// (a Winsock SOCKET is pointer-sized); -1 is "none".

#include <QtGlobal>

#include <cstddef>

namespace loopback {

constexpr qintptr NO_SOCKET = -1;

// A TCP socket, or NO_SOCKET. Starts Winsock on first use.
qintptr open_tcp();
void close_socket(qintptr s);
// Binds to 127.0.0.1:port (0: any free port); true on success.
bool bind_loopback(qintptr s, quint16 port, bool reuse_address);
bool listen_on(qintptr s, int backlog);
bool connect_loopback(qintptr s, quint16 port);
// The port the socket is bound to, 0 when unknown.
quint16 local_port(qintptr s);
qintptr accept_one(qintptr s);
// > 0 when the socket can be read within `ms` milliseconds, 0 on time-out, < 0 on error.
int wait_readable(qintptr s, int ms);
// Bytes sent or received, <= 0 on failure or (receive) the peer's end. A send to a peer that has
// gone fails; it never raises SIGPIPE.
long send_some(qintptr s, const char* data, std::size_t size);
long receive_some(qintptr s, char* data, std::size_t size);
void shutdown_both(qintptr s);
// The next close sends a reset (RST) instead of an orderly end.
void reset_on_close(qintptr s);

}  // namespace loopback
