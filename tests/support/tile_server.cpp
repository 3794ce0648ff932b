/*
 * Serves HTTP over loopback from answers that the test sets. One acceptor thread gives every
 * connection its own worker, which reads request heads, asks _reply_for for the answer and sends
 * it, or misbehaves as the reply's behaviour says. The lock _m guards the reply tables, the
 * request log, the client sockets and the worker list, which the test's thread and the server's
 * threads share. Waits are cut into short slices so that each loop soon notices _stopping. Call
 * start before root, since the port is known only then.
 */
#include "tile_server.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include "loopback_socket.h"

#include <algorithm>
#include <cstring>

namespace {

QByteArray reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    case 407:
      return "Proxy Authentication Required";
    default:
      return "Status";
  }
}

// One send may take just part of the data: if 4000 of 10000 bytes go out, the next call starts at
// byte 4000 with 6000 left.
bool send_all(qintptr fd, const QByteArray& data) {
  qsizetype off = 0;
  while (off < data.size()) {
    const long n = loopback::send_some(fd, data.constData() + off, std::size_t(data.size() - off));
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

QByteArray encode(const QImage& img, const char* format) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format);
  return out;
}

}  // namespace

TileServer::TileServer() {
  _default = text_reply(404, "no such tile\n");
}

TileServer::~TileServer() {
  stop();
}

QString TileServer::root() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

// With port 0 the system picks the port, which is read back for root(). _stopping is cleared
// before the thread starts, because the accept loop tests it first. A running server must be
// stopped before another start, as assigning over a joinable thread ends the program.
bool TileServer::start(quint16 port) {
  _listen_fd = loopback::open_tcp();
  if (_listen_fd == loopback::NO_SOCKET) return false;
  if (!loopback::bind_loopback(_listen_fd, port, true) || !loopback::listen_on(_listen_fd, 64)) {
    loopback::close_socket(_listen_fd);
    _listen_fd = loopback::NO_SOCKET;
    return false;
  }
  _port = loopback::local_port(_listen_fd);
  _stopping = false;
  _acceptor = std::thread([this] { _accept_loop(); });
  return true;
}

// The order matters. Joining the acceptor first means that no new client or worker can appear;
// shutting the sockets down then wakes workers blocked on them. The workers are swapped out under
// the lock but joined without it, because each needs _m to remove its socket before it ends. A
// second call returns at once.
void TileServer::stop() {
  if (_listen_fd == loopback::NO_SOCKET) return;
  _stopping = true;
  if (_acceptor.joinable()) _acceptor.join();
  loopback::close_socket(_listen_fd);
  _listen_fd = loopback::NO_SOCKET;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(_m);
    for (qintptr fd : _client_fds) loopback::shutdown_both(fd);
    workers.swap(_workers);
  }
  for (auto& t : workers) t.join();
}

void TileServer::set_reply(const QString& path, const Reply& reply) {
  std::lock_guard<std::mutex> l(_m);
  _replies.insert(path, reply);
}

void TileServer::set_default(const Reply& reply) {
  std::lock_guard<std::mutex> l(_m);
  _default = reply;
}

// One-time replies for a path are used up in the order pushed, before the reply from set_reply
// applies again.
void TileServer::push_reply_once(const QString& path, const Reply& reply) {
  std::lock_guard<std::mutex> l(_m);
  _once[path].append(reply);
}

void TileServer::serve_tiles_from(const QString& dir) {
  std::lock_guard<std::mutex> l(_m);
  _tile_dir = dir;
}

// Paths are logged without host or query, so a request for /a?x=1 counts under /a.
int TileServer::request_count(const QString& path) const {
  std::lock_guard<std::mutex> l(_m);
  return int(_requests.count(path));
}

int TileServer::total_requests() const {
  std::lock_guard<std::mutex> l(_m);
  return int(_requests.size());
}

QStringList TileServer::requests() const {
  std::lock_guard<std::mutex> l(_m);
  return _requests;
}

void TileServer::reset_counts() {
  std::lock_guard<std::mutex> l(_m);
  _requests.clear();
}

QByteArray TileServer::make_png(const QColor& colour, int size) {
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(colour);
  return encode(img, "PNG");
}

QByteArray TileServer::make_jpeg(const QColor& colour, int size) {
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(colour);
  return encode(img, "JPEG");
}

void TileServer::_accept_loop() {
  while (!_stopping) {
    if (loopback::wait_readable(_listen_fd, 50) <= 0) continue;
    const qintptr fd = loopback::accept_one(_listen_fd);
    if (fd == loopback::NO_SOCKET) continue;
    // Socket and worker are added under one lock. Finished workers stay in the list until stop()
    // joins them.
    std::lock_guard<std::mutex> l(_m);
    _client_fds.push_back(fd);
    _workers.emplace_back([this, fd] { _serve(fd); });
  }
}

TileServer::Reply TileServer::_reply_for(const QString& path) {
  std::lock_guard<std::mutex> l(_m);
  // Logged before the lookup, so requests that end in a reset or a stall are counted too.
  _requests << path;
  auto once = _once.find(path);
  if (once != _once.end() && !once->isEmpty()) return once->takeFirst();
  const auto it = _replies.constFind(path);
  if (it != _replies.constEnd()) return *it;
  if (!_tile_dir.isEmpty()) {
    // The segment after /xyz/ is ignored: /xyz/base/3/5/2.png reads 3/5/2.png under the tile
    // folder. A file that cannot be opened falls through to the default reply.
    static const QRegularExpression tile(QStringLiteral("^/xyz/[^/]+/(\\d+)/(\\d+)/(\\d+)\\.(png|jpg)$"));
    const auto m = tile.match(path);
    if (m.hasMatch()) {
      QFile f(_tile_dir +
              QStringLiteral("/%1/%2/%3.%4").arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4)));
      if (f.open(QIODevice::ReadOnly))
        return Reply{200, m.captured(4) == QLatin1String("png") ? "image/png" : "image/jpeg", f.readAll(),
                     Behaviour::Normal};
    }
  }
  return _default;
}

void TileServer::_serve(qintptr fd) {
  QByteArray in;
  char buf[4096];
  bool open = true;
  while (open && !_stopping) {
    // One request head (GET has no body).
    int end;
    while ((end = int(in.indexOf("\r\n\r\n"))) < 0) {
      const int r = loopback::wait_readable(fd, 50);
      if (_stopping) {
        open = false;
        break;
      }
      if (r <= 0) continue;
      const long n = loopback::receive_some(fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, n);
    }
    if (!open) break;
    const QByteArray head = in.left(end);
    // Bytes after the blank line stay in the buffer, so a request sent early is served on the next
    // round.
    in.remove(0, end + 4);
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    QString target = words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
    // A client that uses this server as its proxy sends the whole URL; scheme and host are cut so
    // that the same path keys apply. A URL with no path becomes "/".
    if (target.startsWith(QLatin1String("http://")) || target.startsWith(QLatin1String("https://"))) {
      const int slash = int(target.indexOf(QLatin1Char('/'), target.indexOf(QLatin1String("://")) + 3));
      target = slash < 0 ? QStringLiteral("/") : target.mid(slash);
    }
    const int q = int(target.indexOf(QLatin1Char('?')));
    if (q >= 0) target.truncate(q);
    const Reply reply = _reply_for(target);

    if (reply.behaviour == Behaviour::Reset) {
      loopback::reset_on_close(fd);
      break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    // A stalled answer promises a body, so that the client has something to wait for.
    const bool slow = reply.behaviour == Behaviour::StallAfterHeaders || reply.behaviour == Behaviour::Drip;
    // An empty body is announced as 1024 bytes, while one of 3000 keeps its length.
    const qsizetype length = slow ? std::max<qsizetype>(reply.body.size(), 1024) : reply.body.size();
    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    if (reply.behaviour == Behaviour::Drip) {
      // One byte now and then: never silent long enough for a read time-out.
      send_all(fd, out);
      // Padded with spaces to the announced length, so a client that waits long enough gets a
      // complete answer.
      const QByteArray body = reply.body.leftJustified(length, ' ');
      for (qsizetype i = 0; i < length && !_stopping; ++i) {
        if (!send_all(fd, body.mid(i, 1))) break;
        for (int waited = 0; waited < DRIP_INTERVAL_MS && !_stopping; waited += 10) {
          if (loopback::wait_readable(fd, 10) > 0 && loopback::receive_some(fd, buf, sizeof buf) <= 0) {
            // The break leaves only the inner wait; moving i to the end stops the outer loop as
            // well.
            i = length;  // the client hung up
            break;
          }
        }
      }
      break;
    }
    if (reply.behaviour == Behaviour::StallAfterHeaders) {
      send_all(fd, out);
      // Say nothing more until the client gives up or the server stops.
      while (!_stopping) {
        if (loopback::wait_readable(fd, 50) > 0) {
          // Reading also drains whatever the client still sends, which would otherwise keep the
          // socket readable and the loop spinning.
          if (loopback::receive_some(fd, buf, sizeof buf) <= 0) break;
        }
      }
      break;
    }
    if (!send_all(fd, out + reply.body)) break;
  }
  {
    // Removed from the list before it is closed, so stop() cannot shut down a number that the
    // system has since given to another socket.
    std::lock_guard<std::mutex> l(_m);
    _client_fds.erase(std::remove(_client_fds.begin(), _client_fds.end(), fd), _client_fds.end());
  }
  loopback::close_socket(fd);
}
