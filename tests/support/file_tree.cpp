/*
 * Rebuilds a folder's files under another root, one QFile::copy per file, stopping at the first
 * failure and leaving the files copied so far in place.
 */
#include "file_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool copy_tree(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString f = it.next();
    // With `from` "/a", "/a/b/c.tif" leaves "/b/c.tif" to append to `to`.
    const QString target = to + f.mid(from.size());
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy does not overwrite, so a target that already exists also ends the copy with
    // false.
    if (!QFile::copy(f, target)) return false;
  }
  return true;
}
