#include "export_inputs.h"

#include "file_filter.h"
#include "file_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace export_inputs {

namespace {

QString tr2(bool japanese, const QString& ja, const QString& en) {
  return japanese ? ja : en;
}

// Hidden names: dot files (the atomic writer's unfinished ".name.xxxx" among them), and on
// Windows what carries the hidden attribute.
bool hidden(const QFileInfo& fi) {
  return fi.fileName().startsWith(QLatin1Char('.')) || fi.isHidden();
}

// What identifies a folder whatever the name it is reached by.
using FolderId = std::pair<unsigned long long, unsigned long long>;

std::optional<FolderId> folder_id(const QString& path) {
#ifdef Q_OS_WIN
  const auto id = file_identity(path);
  if (!id) return std::nullopt;
  return FolderId{id->volume, id->index};
#else
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  return FolderId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
#endif
}

}  // namespace

QStringList product_files(const QString& folder, bool recursive, QStringList* unreadable, const QString& skip) {
  QStringList found;
  std::set<FolderId> seen;
  // Marked as seen: a folder below that is the output folder is passed over.
  if (const auto out = skip.isEmpty() ? std::nullopt : folder_id(skip); out && folder_id(folder) != out)
    seen.insert(*out);
  QStringList pending{folder};
  while (!pending.isEmpty()) {
    const QString dir_path = pending.takeLast();
    const QDir dir(dir_path);
    if (const auto id = folder_id(dir_path)) {
      if (!seen.insert(*id).second) continue;  // reached before under another name
    }
    if (!dir.isReadable()) {
      if (unreadable) *unreadable << dir_path;
      continue;
    }
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
      if (hidden(fi)) continue;
      const QString path = dir.filePath(fi.fileName());
      if (fi.isDir()) {
        // A link to a folder may lead back up the tree: only real folders are entered.
        if (recursive && !fi.isSymLink() && !fi.isJunction()) pending << path;
      } else if (fi.isFile() && is_product_name(fi.fileName())) {
        found << path;
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

QStringList read_list(QIODevice& in) {
  QByteArray all = in.readAll();
  if (all.startsWith("\xEF\xBB\xBF")) all.remove(0, 3);
  QStringList paths;
  for (QByteArray line : all.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.trimmed().isEmpty()) continue;
    paths << QFile::decodeName(line);
  }
  return paths;
}

std::optional<Inputs> collect(const QStringList& args, const QStringList& lists, bool recursive, bool japanese,
                              QString* error, const QString& skip) {
  QStringList given = args;
  for (const QString& list : lists) {
    QFile f;
    const bool stdin_list = list == QLatin1String("-");
    bool opened = false;
    if (stdin_list) {
      opened = f.open(stdin, QIODevice::ReadOnly);
    } else {
      f.setFileName(list);
      opened = !QFileInfo(list).isDir() && f.open(QIODevice::ReadOnly);
    }
    if (!opened) {
      if (error) {
        const QString why = QFileInfo(list).isDir() && !stdin_list
                                ? tr2(japanese, QStringLiteral("フォルダです"), QStringLiteral("it is a folder"))
                                : f.errorString();
        *error =
            tr2(japanese, QStringLiteral("リスト %1 を読めません: %2"), QStringLiteral("cannot read the list %1: %2"))
                .arg(list, why);
      }
      return std::nullopt;
    }
    given << read_list(f);
  }

  Inputs r;
  QSet<QString> listed;  // each file once, however often it is named or found
  const auto add = [&](const QString& path) {
    const QString key = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (listed.contains(key)) return;
    listed.insert(key);
    r.files << path;
  };
  for (const QString& path : given) {
    const QFileInfo fi(path);
    if (!fi.isDir()) {
      add(path);  // a file, or nothing: the file's own line says which
      continue;
    }
    QStringList unreadable;
    const QStringList files = product_files(path, recursive, &unreadable, skip);
    for (const QString& u : unreadable)
      r.problems << Problem{
          u, tr2(japanese, QStringLiteral("フォルダを読めません"), QStringLiteral("cannot read the folder"))};
    if (files.isEmpty() && unreadable.isEmpty()) {
      r.problems << Problem{path, recursive ? tr2(japanese, QStringLiteral("GeoTIFF ファイルがありません"),
                                                  QStringLiteral("no GeoTIFF file in the folder"))
                                            : tr2(japanese,
                                                  QStringLiteral("GeoTIFF ファイルがありません（下のフォルダも探すには "
                                                                 "--recursive）"),
                                                  QStringLiteral("no GeoTIFF file in the folder (--recursive searches "
                                                                 "the folders below)"))};
    }
    for (const QString& f : files) add(f);
  }
  return r;
}

}  // namespace export_inputs
