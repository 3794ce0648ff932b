/*
 * Runs the tinyproxy program as a child process for a test and hands out its address. start writes
 * a configuration for a port from free_loopback_port, launches the program and polls the port with
 * accepts until a connection succeeds; url then names that port. stop ends the process but keeps
 * the temporary folder, so log_text can still read the log afterwards.
 */
#include "tinyproxy_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "loopback_socket.h"

// Binding to port 0 lets the system choose the port, which is read back before the socket closes.
// Nothing holds it afterwards, so another process may take it; the result is 0 when no port could
// be had.
quint16 free_loopback_port() {
  const qintptr fd = loopback::open_tcp();
  quint16 port = 0;
  if (fd != loopback::NO_SOCKET && loopback::bind_loopback(fd, 0, false)) port = loopback::local_port(fd);
  loopback::close_socket(fd);
  return port;
}

namespace {

bool accepts(quint16 port) {
  const qintptr fd = loopback::open_tcp();
  const bool ok = fd != loopback::NO_SOCKET && loopback::connect_loopback(fd, port);
  loopback::close_socket(fd);
  return ok;
}

}  // namespace

bool TinyproxyFixture::available() {
  return QFileInfo(QString::fromLatin1(BINARY)).isExecutable();
}

TinyproxyFixture::~TinyproxyFixture() {
  stop();
}

QString TinyproxyFixture::url() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

bool TinyproxyFixture::start(const QString& user, const QString& password) {
  stop();
  _dir = std::make_unique<QTemporaryDir>();
  if (!_dir->isValid()) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    _port = free_loopback_port();
    QFile conf(_dir->filePath(QStringLiteral("tinyproxy.conf")));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray text = "Port " + QByteArray::number(_port) + "\nListen 127.0.0.1\nTimeout 30\n";
    text += "LogFile \"" + _dir->filePath(QStringLiteral("tinyproxy.log")).toUtf8() + "\"\n";
    text += "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    if (!user.isEmpty()) text += "BasicAuth " + user.toUtf8() + ' ' + password.toUtf8() + '\n';
    conf.write(text);
    conf.close();
    _proc = std::make_unique<QProcess>();
    _proc->setProcessChannelMode(QProcess::MergedChannels);
    _proc->start(QString::fromLatin1(BINARY), {QStringLiteral("-d"), QStringLiteral("-c"), conf.fileName()});
    if (!_proc->waitForStarted(3000)) return false;
    QElapsedTimer t;
    t.start();
    // A proxy that exits early, as when it cannot bind its port, ends this wait before the three
    // seconds are over.
    while (t.elapsed() < 3000 && _proc->state() == QProcess::Running) {
      if (accepts(_port)) return true;
      QThread::msleep(20);
    }
    stop();  // the port was taken meanwhile, or the proxy failed: try another port
    _dir = std::make_unique<QTemporaryDir>();
  }
  return false;
}

void TinyproxyFixture::stop() {
  if (_proc) {
    if (_proc->state() != QProcess::NotRunning) {
      _proc->terminate();
      // terminate is a request the process may be slow to follow; one still running after three
      // seconds is killed.
      if (!_proc->waitForFinished(3000)) {
        _proc->kill();
        _proc->waitForFinished(1000);
      }
    }
    _proc.reset();
  }
}

QString TinyproxyFixture::log_text() const {
  if (!_dir) return {};
  QFile f(_dir->filePath(QStringLiteral("tinyproxy.log")));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}
