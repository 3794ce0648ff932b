#include "instance_server.h"

#include "instance_message.h"
#include "log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// sun_path holds 108 bytes on Linux and 104 on the BSDs and macOS, the final NUL included.
constexpr qsizetype MAX_SOCKET_PATH = 100;
// A second start's attempts to reach an instance that may not listen yet.
constexpr qint64 CONNECT_ATTEMPT_MS = 500;
constexpr qint64 CONNECT_RETRY_MS = 25;

}  // namespace

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), _server(new QLocalServer(this)) {
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  _server->setMaxPendingConnections(MAX_CONNECTIONS);
  connect(_server, &QLocalServer::newConnection, this, &InstanceServer::_accept);
}

InstanceServer::~InstanceServer() {
  _server->close();
}

QString InstanceServer::socket_name(const QString& user_base) {
  const QString base = QDir::cleanPath(user_base);
#ifndef Q_OS_WIN
  const QString beside_lock = base + QStringLiteral("/settings/mirelo.sock");
  if (beside_lock.toUtf8().size() <= MAX_SOCKET_PATH) return beside_lock;
#endif
  // Qt places a plain name in the system's temporary folder (a pipe name on Windows); the folder's
  // digest keeps two per-user bases (installed and development runs) apart.
  const QByteArray digest = QCryptographicHash::hash(base.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("mirelo-") + QString::fromLatin1(digest);
}

bool InstanceServer::listen(const QString& name) {
  // The lock said no instance runs; a socket that still accepts says otherwise, so leave it (Qt
  // would otherwise put its new socket in the old one's place).
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) {
      probe.abort();
      MLOG_WARNING(QStringLiteral("instance channel: another program answers on ") + name);
      return false;
    }
  }
  bool ok = _server->listen(name);
  if (!ok && _server->serverError() == QAbstractSocket::AddressInUseError) {
    // A socket file of an instance that has gone.
    QLocalServer::removeServer(name);
    ok = _server->listen(name);
  }
  if (!ok) {
    MLOG_WARNING(QStringLiteral("instance channel: cannot listen on ") + name + QStringLiteral(": ") +
                 _server->errorString());
    return false;
  }
#ifndef Q_OS_WIN
  // Qt gives the user's socket mode 0700; read and write are all a peer needs.
  QFile::setPermissions(_server->fullServerName(),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
#endif
  return true;
}

QString InstanceServer::full_server_name() const {
  return _server->fullServerName();
}

void InstanceServer::close() {
  _server->close();
}

void InstanceServer::_accept() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    if (_incoming.size() >= MAX_CONNECTIONS) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    _incoming.insert(socket, Incoming{});
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      // Bytes that arrived with the close are still to be read.
      _read(socket);
      if (_incoming.contains(socket)) _refuse(socket, QStringLiteral("the peer closed before the message was whole"));
    });
    QTimer::singleShot(MESSAGE_TIMEOUT_MS, socket, [this, socket] {
      if (_incoming.contains(socket)) _refuse(socket, QStringLiteral("the message did not arrive in time"));
    });
    _read(socket);
  }
}

void InstanceServer::_read(QLocalSocket* socket) {
  auto it = _incoming.find(socket);
  if (it == _incoming.end()) return;
  Incoming& in = *it;
  while (socket->bytesAvailable() > 0) {
    // Never more than the message still needs: a peer that sends too much is refused below, not
    // buffered.
    const qsizetype wanted = (in.expected < 0 ? instance_message::HEADER_BYTES : in.expected) - in.bytes.size();
    if (wanted <= 0) {
      _refuse(socket, QStringLiteral("bytes after the message"));
      return;
    }
    in.bytes += socket->read(wanted);
    if (in.expected < 0 && in.bytes.size() == instance_message::HEADER_BYTES) {
      const instance_message::Header h = instance_message::read_header(in.bytes);
      if (!h.ok) {
        _refuse(socket, h.error);
        return;
      }
      in.expected = instance_message::HEADER_BYTES + qsizetype(h.length);
    }
  }
  if (in.expected < 0 || in.bytes.size() < in.expected) return;
  const instance_message::Payload p = instance_message::read_payload(in.bytes.mid(instance_message::HEADER_BYTES));
  if (!p.paths) {
    _refuse(socket, p.error);
    return;
  }
  _forget(socket);
  socket->write(QByteArray(1, instance_message::ACK));
  socket->flush();
  socket->disconnectFromServer();
  MLOG_INFO(QStringLiteral("instance channel: %1 file(s) handed over").arg(p.paths->size()));
  emit files_received(*p.paths);
}

void InstanceServer::_refuse(QLocalSocket* socket, const QString& reason) {
  _forget(socket);
  socket->abort();
  MLOG_WARNING(QStringLiteral("instance channel: message refused: ") + reason);
  emit message_refused(reason);
}

void InstanceServer::_forget(QLocalSocket* socket) {
  _incoming.remove(socket);
  socket->disconnect(this);
  socket->deleteLater();
}

bool InstanceServer::hand_over(const QString& name, const QStringList& absolute_paths, int timeout_ms) {
  const QByteArray message = instance_message::encode(absolute_paths);
  if (message.isEmpty()) return false;
  const QDeadlineTimer deadline(timeout_ms);
  QLocalSocket socket;
  // The instance holds the lock from before it listens: a start at the same moment as it finds no
  // socket yet, or a stale one, and tries again until the time is up.
  for (;;) {
    socket.connectToServer(name);
    if (socket.waitForConnected(int(std::min<qint64>(deadline.remainingTime(), CONNECT_ATTEMPT_MS)))) break;
    socket.abort();
    if (deadline.hasExpired()) return false;
    QThread::msleep(std::min<qint64>(deadline.remainingTime(), CONNECT_RETRY_MS));
  }
  socket.write(message);
  while (socket.bytesToWrite() > 0) {
    if (deadline.hasExpired() || !socket.waitForBytesWritten(int(deadline.remainingTime()))) return false;
  }
  while (socket.bytesAvailable() < 1) {
    if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime()))) return false;
  }
  char ack = 0;
  return socket.read(&ack, 1) == 1 && ack == instance_message::ACK;
}
