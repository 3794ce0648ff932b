#include "path_utils.h"

#include "own_executable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

namespace {

struct Bases {
  bool resolved = false;
  bool installed = false;
  QString resource;
  QString user;
};

QMutex g_mutex;
Bases g_bases;

QString executable_path() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  // Before the application object exists (start-up step 1) the path comes from the system.
  return own_executable_path();
}

Bases resolve() {
  Bases b;
  b.resolved = true;
  // Test executables and tools may name the resource folder explicitly.
  const QString forced = qEnvironmentVariable("MIRELO_RESOURCE_DIR");
  const QFileInfo exe(executable_path());
  const QString exe_dir = exe.absolutePath();
  const QString stem = exe.completeBaseName().isEmpty() ? QStringLiteral("mirelo") : exe.completeBaseName();
  // An installed build keeps its packaged files in <prefix>/share/<name>, next to <prefix>/bin.
  const QString share = QDir::cleanPath(exe_dir + QStringLiteral("/../share/") + stem);
  if (!forced.isEmpty()) {
    b.resource = QDir::cleanPath(forced);
  } else if (QFileInfo::exists(share + QStringLiteral("/icons"))) {
    b.installed = true;
    b.resource = share;
  } else {
    b.resource = exe_dir;
  }
  if (b.installed) {
    QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty()) local = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (local.isEmpty()) local = QDir::homePath() + QStringLiteral("/.local/share");
    b.user = QDir::cleanPath(local + QLatin1Char('/') + stem);
  } else {
    b.user = b.resource;
  }
  return b;
}

const Bases& bases() {
  QMutexLocker lock(&g_mutex);
  if (!g_bases.resolved) g_bases = resolve();
  return g_bases;
}

bool copy_tree(const QString& from, const QString& to) {
  QDir src(from);
  if (!src.exists()) return false;
  if (!QDir().mkpath(to)) return false;
  path_utils::make_private(to);
  bool ok = true;
  const auto entries = src.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  for (const QFileInfo& fi : entries) {
    const QString target = to + QLatin1Char('/') + fi.fileName();
    if (fi.isDir()) {
      ok = copy_tree(fi.absoluteFilePath(), target) && ok;
    } else {
      QFile::remove(target);
      ok = QFile::copy(fi.absoluteFilePath(), target) && ok;
      // Shipped files may be read-only in the package; the user's copies must be writable, and
      // readable by the user alone (system.json may hold a proxy password).
      path_utils::make_private(target);
    }
  }
  return ok;
}

}  // namespace

namespace path_utils {

QString resource_base() {
  return bases().resource;
}
QString user_base() {
  return bases().user;
}
bool is_installed_build() {
  return bases().installed;
}

void set_bases(const QString& resource_base, const QString& user_base) {
  QMutexLocker lock(&g_mutex);
  g_bases.resolved = true;
  g_bases.resource = QDir::cleanPath(resource_base);
  g_bases.user = QDir::cleanPath(user_base.isEmpty() ? resource_base : user_base);
  g_bases.installed = g_bases.user != g_bases.resource;
}

bool make_private(const QString& path) {
#ifdef Q_OS_UNIX
  const QFileInfo fi(path);
  if (!fi.exists()) return false;
  const QFileDevice::Permissions wanted = fi.isDir() ? PRIVATE_DIR : PRIVATE_FILE;
  if (QFile::permissions(path) == wanted) return true;
  return QFile::setPermissions(path, wanted);
#else
  // The per-user application-data folder of Windows is private to its user already.
  Q_UNUSED(path);
  return true;
#endif
}

void reset_bases() {
  QMutexLocker lock(&g_mutex);
  g_bases = Bases{};
}

}  // namespace path_utils

QString const_rc_path(const QString& relpath) {
  return QDir::cleanPath(path_utils::resource_base() + QLatin1Char('/') + relpath);
}

QString cfg_temp_dir(const QString& dirname) {
  const QString target = QDir::cleanPath(path_utils::user_base() + QLatin1Char('/') + dirname);
  const QString shipped = const_rc_path(dirname);
  if (target != shipped) {
    // The per-user base holds the settings (a proxy password, perhaps), the log and the cache: it
    // is the user's alone, also when an older start made it readable by others.
    const QString base = QDir::cleanPath(path_utils::user_base());
    QDir().mkpath(base);
    path_utils::make_private(base);
    // The base itself is never filled from the whole resource folder: only named folders are.
    if (!QFileInfo::exists(target) && QDir::cleanPath(dirname) != QStringLiteral(".")) copy_tree(shipped, target);
    // A folder an older start made (or the user made) is the user's alone as well.
    else if (QFileInfo(target).isDir() && !QFileInfo(target).isSymLink())
      path_utils::make_private(target);
  }
  return target;
}
