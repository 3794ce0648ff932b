// The tile worker of StaticMap: its loop, one download, and the cache writes.
#include "static_map.h"
#include "tile_math.h"

#include "log.h"
#include "network_status.h"
#include "reconnectable_proxy_session.h"

#include <QDir>
#include <QFileInfo>
#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

bool sync_to_disk(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

std::filesystem::path fs_path(const QString& s) {
#ifdef _WIN32
  return std::filesystem::path(s.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(s).toStdString());
#endif
}

void log_unexpected(const std::exception& e) {
  // Every window's worker meets the same broken configuration: the log says it once an hour.
  if (dynamic_cast<const ProxyConfigError*>(&e) && !config_error_log().allow()) return;
  MLOG_EXCEPTION(
      QStringLiteral("workerC: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
}

}  // namespace

std::pair<long, std::optional<QByteArray>> StaticMap::try_get(ReconnectableProxySession& session, const QString& url,
                                                              const RequestOptions& options) {
  try {
    HttpResponse r = session.get(url, options);
    if (r.status != 200 && r.status != 404) MLOG_INFO(QStringLiteral("workerC: res status_code: %1").arg(r.status));
    return {r.status, std::move(r.body)};
  } catch (const HttpError& e) {
    if (e.kind() != HttpError::Kind::Cancelled)
      MLOG_INFO(QStringLiteral("workerC: network error(%1): %2").arg(e.kind_name(), e.message()));
  } catch (const std::exception& e) {
    log_unexpected(e);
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
    log_unexpected(e);
  }
  MLOG_INFO(QStringLiteral("workerC: Stopping orvel tile thread"));
}

void StaticMap::work_once(ReconnectableProxySession& session) {
  // Every wait below ends as soon as stop is asked, so a closing window never waits them out.
  const std::stop_token stop = _killme.token();
  // Drop what earlier request passes left; the GUI thread only puts while we hold the lock, and
  // a counted sentinel is always queued, so the wait ends at once.
  while (_skip_nones.load() > 0) {
    std::lock_guard<std::recursive_mutex> l(_lock);
    TileQueue::Entry e;
    if (!_missing.get(e, _opt.wait_step, stop)) break;
    if (!e) --_skip_nones;
  }
  if (!_online_event.wait(_opt.wait_step, stop)) return;
  TileQueue::Entry entry;
  if (!_missing.get(entry, _opt.wait_step, stop) || !entry || stop.stop_requested()) return;
  const TileLocation& tile = *entry;
  if (_has_tile(tile.path)) return;  // fetched meanwhile (by us or by another window)

  RequestOptions o;
  o.connect_timeout = _opt.request_timeout;
  o.read_timeout = _opt.request_timeout;
  o.total_timeout = _opt.transfer_limit;
  o.stop = stop;
  auto [status, body] = try_get(session, tile.url, o);
  if (stop.stop_requested()) return;  // the download was aborted: nothing to store or report
  QDir().mkpath(QFileInfo(tile.path).absolutePath());
  if (status == 404) {
    if (_store_notile(tile.path)) _announce_stored(tile.path);
    return;
  }
  QImage decoded;
  if (!body || !decoded.loadFromData(*body)) {
    const std::runtime_error why(body ? "the answer does not decode as an image" : "no answer body");
    MLOG_EXCEPTION(QStringLiteral("cache received but invalid image: ") + tile.path, why);
    return;
  }
  _store(tile.path, *body);
  _announce_stored(tile.path);
}

void StaticMap::set_tile_stored(TileStored callback) {
  std::lock_guard<std::mutex> l(_tile_stored_m);
  _tile_stored = std::move(callback);
}

void StaticMap::_announce_stored(const QString& cache_path) {
  std::lock_guard<std::mutex> l(_tile_stored_m);
  if (!_tile_stored) return;
  try {
    _tile_stored(cache_path);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(
        QStringLiteral("workerC: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
  }
}

bool StaticMap::_store_notile(const QString& cache_path) {
  const QString notile = _set.root + QStringLiteral("/notile.png");
  QImage img(notile);
  if (img.isNull()) {
    if (!_notile_error_logged) MLOG_ERROR(QStringLiteral("cannot read the no-tile image: ") + notile);
    _notile_error_logged = true;
    return false;
  }
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.convertToFormat(QImage::Format_ARGB32).save(&buf, "PNG");
  _store(tile_png_path(cache_path), png);
  return true;
}

void StaticMap::_store(const QString& path, const QByteArray& bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= _store_paused_until) {
    if (_write_file(path, bytes)) return;
    // Most likely the disk is full: stop trying for a while (each try costs a failed write and
    // a removal), and try again later in case space has come back.
    _store_paused_until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(_opt.store_pause));
  }
  // Meanwhile the window draws the tile from memory rather than asking for it again and again.
  constexpr qint64 MAX_MEMORY_BYTES = 64LL * 1024 * 1024;
  std::lock_guard<std::mutex> l(_memory_m);
  if (_memory.contains(path)) return;
  _memory.insert(path, bytes);
  _memory_order.push_back(path);
  _memory_bytes += bytes.size();
  while (_memory_bytes > MAX_MEMORY_BYTES && _memory_order.size() > 1) {
    _memory_bytes -= _memory.take(_memory_order.front()).size();
    _memory_order.pop_front();
  }
}

LogLimiter& StaticMap::write_error_log() {
  static LogLimiter limiter(std::chrono::minutes(1));
  return limiter;
}

bool StaticMap::_has_tile(const QString& path) const {
  if (QFileInfo::exists(path)) return true;
  std::lock_guard<std::mutex> l(_memory_m);
  return _memory.contains(path);
}

std::optional<QByteArray> StaticMap::_memory_tile(const QString& path) const {
  std::lock_guard<std::mutex> l(_memory_m);
  const auto it = _memory.constFind(path);
  if (it == _memory.constEnd()) return std::nullopt;
  return *it;
}

int StaticMap::memory_tile_count() const {
  std::lock_guard<std::mutex> l(_memory_m);
  return int(_memory.size());
}

bool StaticMap::_write_file(const QString& path, const QByteArray& bytes) {
  // Written beside the target and renamed into place, so that the composition never reads a
  // half-written tile. The bytes must be on the disk before the rename: a full disk shows
  // itself only when the buffered bytes are flushed (or, on some file systems, synced), and
  // renaming an empty or cut file into the cache would make a tile that never decodes.
  const QString tmp =
      path + QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  QFile f(tmp);
  bool ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
  QString why = f.errorString();
  if (ok && !sync_to_disk(f.handle())) {
    ok = false;
    why = QString::fromLocal8Bit(std::strerror(errno));
  }
  f.close();
  if (ok && f.error() != QFileDevice::NoError) {
    ok = false;
    why = f.errorString();
  }
  if (ok) {
    std::error_code ec;
    std::filesystem::rename(fs_path(tmp), fs_path(path), ec);
    ok = !ec;
    if (ec) why = QString::fromStdString(ec.message());
  }
  if (ok) return true;
  QFile::remove(tmp);
  if (write_error_log().allow())
    MLOG_ERROR(QStringLiteral("cannot write the cache file: ") + path + QStringLiteral(" (") + why + QLatin1Char(')'));
  return false;
}
