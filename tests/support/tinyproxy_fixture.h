#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A private tinyproxy on a free loopback port with a temporary configuration and log, started
// and stopped by the test itself.
class TinyproxyFixture {
 public:
  static constexpr const char* BINARY = "/usr/bin/tinyproxy";
  static bool available();

  TinyproxyFixture() = default;
  ~TinyproxyFixture();

  // With a user name, the proxy demands BasicAuth with these credentials.
  bool start(const QString& user = {}, const QString& password = {});
  void stop();

  quint16 port() const { return _port; }
  QString url() const;  // "http://127.0.0.1:<port>"
  QString log_text() const;

 private:
  std::unique_ptr<QTemporaryDir> _dir;
  std::unique_ptr<QProcess> _proc;
  quint16 _port = 0;
};

// A loopback TCP port that nothing listens on right now.
quint16 free_loopback_port();
