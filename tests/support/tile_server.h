#pragma once

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for network tests, on threads of its own so that the
// code under test may block. It answers per path (query ignored): a status with a body, a stall
// after the headers, a drip (the headers, then one byte every DRIP_INTERVAL_MS), or a
// connection reset; it counts requests. Proxies send the absolute form
// ("GET http://host:port/path"); it is answered like the plain path.
class TileServer {
 public:
  enum class Behaviour { Normal, StallAfterHeaders, Drip, Reset };
  static constexpr int DRIP_INTERVAL_MS = 500;
  struct Reply {
    int status = 200;
    QByteArray content_type = "application/octet-stream";
    QByteArray body;
    Behaviour behaviour = Behaviour::Normal;
  };

  TileServer();
  ~TileServer();

  bool start(quint16 port = 0);  // 0: any free port
  void stop();
  quint16 port() const { return _port; }
  QString root() const;  // "http://127.0.0.1:<port>"

  void set_reply(const QString& path, const Reply& reply);
  // Reply for paths without their own; a 404 with a text body unless set.
  void set_default(const Reply& reply);
  // Replies used once each, in order, before the path's standing reply.
  void push_reply_once(const QString& path, const Reply& reply);
  // Serves <dir>/<z>/<x>/<y>.<ext> for /xyz/<any code>/<z>/<x>/<y>.<ext> when the file exists.
  void serve_tiles_from(const QString& dir);

  int request_count(const QString& path) const;
  int total_requests() const;
  QStringList requests() const;  // paths in arrival order
  void reset_counts();

  static Reply png_reply(const QByteArray& png) { return Reply{200, "image/png", png, Behaviour::Normal}; }
  static Reply text_reply(int status, const QByteArray& text) {
    return Reply{status, "text/plain", text, Behaviour::Normal};
  }
  static QByteArray make_png(const QColor& colour, int size = 256);
  static QByteArray make_jpeg(const QColor& colour, int size = 256);

 private:
  void _accept_loop();
  void _serve(qintptr fd);
  Reply _reply_for(const QString& path);

  qintptr _listen_fd = -1;
  quint16 _port = 0;
  std::atomic<bool> _stopping{false};
  std::thread _acceptor;
  mutable std::mutex _m;
  std::vector<std::thread> _workers;
  std::vector<qintptr> _client_fds;
  QHash<QString, Reply> _replies;
  QHash<QString, QList<Reply>> _once;
  Reply _default;
  QString _tile_dir;
  QStringList _requests;
};
