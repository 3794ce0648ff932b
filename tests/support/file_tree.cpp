/*
 * Copies folder trees and makes symbolic and hard links, with a platform branch inside each link
 * function. Each function reports failure as a plain false, without the cause, and removes nothing
 * it has already made.
 */
#include "file_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

bool copy_tree(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString f = it.next();
    // With `from` as /a and `to` as /t, the file /a/b/c.txt leaves /b/c.txt and lands at
    // /t/b/c.txt, so both paths must be given without a trailing slash.
    const QString target = to + f.mid(from.size());
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy never overwrites, so a file already at the target ends the copy with false.
    if (!QFile::copy(f, target)) return false;
  }
  return true;
}

bool make_symlink(const QString& target, const QString& link) {
#ifdef _WIN32
  DWORD flags = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode)
  // Windows fixes the kind of link when it is made, so a folder target has to be flagged here; a
  // missing target gets a file link.
  if (QFileInfo(target).isDir()) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  const QString native_target = QDir::toNativeSeparators(target);
  const QString native_link = QDir::toNativeSeparators(link);
  const auto w = [](const QString& s) { return reinterpret_cast<const wchar_t*>(s.utf16()); };
  // Windows before developer mode knows no such flag.
  if (!CreateSymbolicLinkW(w(native_link), w(native_target), flags) &&
      !CreateSymbolicLinkW(w(native_link), w(native_target), flags & ~DWORD(0x2)))
    return false;
  // The attributes read are those of the link itself, not of its target, so a link to a missing
  // target still passes.
  const DWORD attributes = GetFileAttributesW(w(native_link));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  return QFile::link(target, link);
#endif
}

bool make_hard_link(const QString& target, const QString& link) {
#ifdef _WIN32
  return CreateHardLinkW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(link).utf16()),
                         reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(target).utf16()), nullptr);
#else
  return ::link(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
#endif
}
