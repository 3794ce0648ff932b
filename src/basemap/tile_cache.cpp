/*
 * Trims or empties a cache folder by looking only into its sub-folders, so files lying directly in
 * it are neither counted nor removed. The trim lists the files with size and last use, sorts them,
 * and only then deletes, since it needs the whole total first. Neither function keeps state
 * between calls.
 */
#include "tile_cache.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace tile_cache {

namespace {

struct Entry {
  QString path;
  std::int64_t size;
  QDateTime last_use;
};

}  // namespace

int cleanup(const QString& dir, std::int64_t limit) {
  const QFileInfo root(dir);
  if (!root.isDir()) return -1;
  std::vector<Entry> files;
  std::int64_t total = 0;
  const QDir base(dir);
  const auto subs = base.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
  for (const QFileInfo& sub : subs) {
    if (sub.isSymLink()) continue;
    // NoSymLinks keeps links (to files or folders) out of the listing; without FollowSymlinks
    // the iterator does not descend through one either.
    QDirIterator it(sub.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      const QFileInfo fi = it.fileInfo();
      if (fi.isSymLink() || !fi.isFile()) continue;
      const QDateTime m = fi.lastModified(), a = fi.lastRead();
      // An access time that is missing or older than the modification time gives way to the
      // latter.
      files.push_back(Entry{fi.absoluteFilePath(), fi.size(), (a.isValid() && a > m) ? a : m});
      total += fi.size();
    }
  }
  // Newest first; the least recently used sit at the end and go first.
  std::stable_sort(files.begin(), files.end(), [](const Entry& x, const Entry& y) { return x.last_use > y.last_use; });
  int deleted = 0;
  // With a limit of 100 and sizes 60, 30, 20 (newest first), the total of 110 drops to 90 after
  // one deletion.
  while (total > limit && !files.empty()) {
    const Entry e = files.back();
    files.pop_back();
    if (!QFile::remove(e.path)) break;
    total -= e.size;
    ++deleted;
  }
  return deleted;
}

bool clear(const QString& dir) {
  const QDir base(dir);
  if (!base.exists()) return false;
  bool ok = true;
  const auto subs = base.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& sub : subs) {
    // Removal stands left of &&, so it still runs after an earlier failure, while ok stays false.
    if (sub.isSymLink())
      ok = QFile::remove(sub.absoluteFilePath()) && ok;
    else
      ok = QDir(sub.absoluteFilePath()).removeRecursively() && ok;
  }
  return ok;
}

}  // namespace tile_cache
