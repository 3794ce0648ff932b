// The tile worker of StaticMap: its loop, one download, and the cache writes.
#include "static_map.h"

#include "log.h"
#include "reconnectable_proxy_session.h"

#include <QDir>
#include <QFileInfo>
#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

QString png_path(const QString& path) {
  const int dot = path.lastIndexOf(QLatin1Char('.'));
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  return (dot > slash ? path.left(dot) : path) + QStringLiteral(".png");
}

std::filesystem::path fs_path(const QString& s) {
#ifdef _WIN32
  return std::filesystem::path(s.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(s).toStdString());
#endif
}

}  // namespace

std::pair<long, std::optional<QByteArray>> StaticMap::try_get(ReconnectableProxySession& session, const QString& url,
                                                              const RequestOptions& options) {
  try {
    HttpResponse r = session.get(url, options);
    if (r.status != 200 && r.status != 404) MLOG_INFO(QStringLiteral("workerC: res status_code: %1").arg(r.status));
    return {r.status, std::move(r.body)};
  } catch (const HttpError& e) {
    MLOG_INFO(QStringLiteral("workerC: network error(%1): %2").arg(e.kind_name(), e.message()));
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(
        QStringLiteral("workerC: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
  }
  return {200, std::nullopt};
}

void StaticMap::get_tiles() {
  try {
    auto session = get_proxy_session(_sysconf);
    while (!_killme.is_set()) {
      try {
        work_once(*session);
      } catch (const std::exception& e) {
        MLOG_EXCEPTION(
            QStringLiteral("workerC: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())),
            e);
      }
    }
    session->close();
  } catch (const std::exception& e) {
    // No session can be made (no proxy settings): the worker ends and only cached tiles show.
    MLOG_EXCEPTION(
        QStringLiteral("workerC: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
  }
  MLOG_INFO(QStringLiteral("workerC: Stopping orvel tile thread"));
}

void StaticMap::work_once(ReconnectableProxySession& session) {
  // Drop what earlier request passes left; the GUI thread only puts while we hold the lock, and
  // a counted sentinel is always queued, so the wait ends at once.
  while (_skip_nones.load() > 0) {
    std::lock_guard<std::recursive_mutex> l(_lock);
    TileQueue::Entry e;
    if (!_missing.get(e, _opt.wait_step)) break;
    if (!e) --_skip_nones;
  }
  if (!_online_event.wait(_opt.wait_step)) return;
  TileQueue::Entry entry;
  if (!_missing.get(entry, _opt.wait_step) || !entry) return;
  const TileLocation& tile = *entry;
  if (QFileInfo::exists(tile.path)) return;  // fetched meanwhile (by us or by another window)

  RequestOptions o;
  o.connect_timeout = _opt.request_timeout;
  o.read_timeout = _opt.request_timeout;
  auto [status, body] = try_get(session, tile.url, o);
  QDir().mkpath(QFileInfo(tile.path).absolutePath());
  if (status == 404) {
    _store_notile(tile.path);
    return;
  }
  QImage decoded;
  if (!body || !decoded.loadFromData(*body)) {
    const std::runtime_error why(body ? "the answer does not decode as an image" : "no answer body");
    MLOG_EXCEPTION(QStringLiteral("cache received but invalid image: ") + tile.path, why);
    return;
  }
  _write_file(tile.path, *body);
}

void StaticMap::_store_notile(const QString& cache_path) {
  const QString notile = _cache_dir + QStringLiteral("/notile.png");
  QImage img(notile);
  if (img.isNull()) {
    if (!_notile_error_logged) MLOG_ERROR(QStringLiteral("cannot read the no-tile image: ") + notile);
    _notile_error_logged = true;
    return;
  }
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.convertToFormat(QImage::Format_ARGB32).save(&buf, "PNG");
  _write_file(png_path(cache_path), png);
}

bool StaticMap::_write_file(const QString& path, const QByteArray& bytes) {
  // Written beside the target and renamed into place, so that the composition never reads a
  // half-written tile. No flush to the disk: a cache needs atomic visibility, not durability
  // (a file damaged by a crash does not decode and is fetched again), and a flush per tile
  // would double the cost of a download.
  const QString tmp =
      path + QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  QFile f(tmp);
  bool ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  QString why = f.errorString();
  f.close();
  if (ok) {
    std::error_code ec;
    std::filesystem::rename(fs_path(tmp), fs_path(path), ec);
    ok = !ec;
    if (ec) why = QString::fromStdString(ec.message());
  }
  if (ok) return true;
  QFile::remove(tmp);
  MLOG_ERROR(QStringLiteral("cannot write the cache file: ") + path + QStringLiteral(" (") + why + QLatin1Char(')'));
  return false;
}
