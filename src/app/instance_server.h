#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// The running instance's end of the local socket through which a second start hands over the
// files it was given (messages: instance_message.h). Only the user may connect: the socket is made
// with mode 0600 in the user's private settings folder (a named pipe for the user on Windows).
// A message that is malformed, too large or too slow is refused: the connection is dropped,
// nothing is opened, and one WARNING names the reason.
class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);
  ~InstanceServer() override;

  // The socket's name for the per-user base folder `user_base`: a file beside the lock, or, where
  // that path is too long for a socket address (or on Windows), a name derived from the folder.
  static QString socket_name(const QString& user_base);

  // Starts listening. A socket file left by an instance that has gone is replaced; one that still
  // answers is left alone (false).
  bool listen(const QString& name);
  QString full_server_name() const;
  // Stops listening and removes the socket.
  void close();

  // A message not complete after this long is dropped (a peer that hangs holds nothing for long).
  static constexpr int MESSAGE_TIMEOUT_MS = 5000;
  // Connections served at once; more are closed at once.
  static constexpr int MAX_CONNECTIONS = 8;

  // The second start's side: true once the running instance has taken the files, false when none
  // answered within `timeout_ms` in all (no socket, a stale one, a hung process).
  static bool hand_over(const QString& name, const QStringList& absolute_paths, int timeout_ms);

 signals:
  void files_received(const QStringList& paths);
  // A message was refused (the reason as logged).
  void message_refused(const QString& reason);

 private:
  void _accept();
  void _read(QLocalSocket* socket);
  void _refuse(QLocalSocket* socket, const QString& reason);
  void _forget(QLocalSocket* socket);

  struct Incoming {
    QByteArray bytes;
    qsizetype expected = -1;  // whole message size once the header has been read
  };
  QLocalServer* _server = nullptr;
  QHash<QLocalSocket*, Incoming> _incoming;
};
