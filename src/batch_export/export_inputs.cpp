#include "export_inputs.h"

#include "file_filter.h"
#include "file_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
  // Holds the ids of folders already entered, and of `skip` from the start. `skip` is left out
  // when it is the start folder itself, since the loop would then pass over the start folder and
  // find nothing.
  std::set<FolderId> seen;
  // Marked as seen: a folder below that is the output folder is passed over.
  if (const auto out = skip.isEmpty() ? std::nullopt : folder_id(skip); out && folder_id(folder) != out)
    seen.insert(*out);
  QStringList pending{folder};
  while (!pending.isEmpty()) {
    const QString dir_path = pending.takeLast();
    const QDir dir(dir_path);
    // A folder without an id is not dropped here: it goes on to the readability test, which
    // reports it.
    if (const auto id = folder_id(dir_path)) {
      if (!seen.insert(*id).second) continue;  // reached before under another name
    }
    if (!dir.isReadable()) {
      if (unreadable) *unreadable << dir_path;
      continue;
    }
    // Unsorted, because the whole result is sorted once at the end; that also makes the order in
    // which `pending` is emptied irrelevant.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
      if (hidden(fi)) continue;
      const QString path = dir.filePath(fi.fileName());
      if (fi.isDir()) {
        // A link to a folder may lead back up the tree: only real folders are entered.
        if (recursive && !fi.isSymLink() && !fi.isJunction()) pending << path;
      } else if (fi.isFile() && is_product_name(fi.fileName())) {
        // A link to a file passes isFile() and is taken, unlike a link to a folder.
        found << path;
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<QStringList> read_list(QIODevice& in, bool japanese, QString* error) {
  const auto fail = [error](const QString& why) -> std::optional<QStringList> {
    if (error) *error = why;
    return std::nullopt;
  };
  QStringList paths;
  QByteArray line;
  qint64 number = 1;  // of the line being read
  const auto take = [&] {
    if (number == 1 && line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
    if (line.endsWith('\r')) line.chop(1);
    if (!line.trimmed().isEmpty()) paths << QFile::decodeName(line);
    line.clear();
    ++number;
  };
  std::vector<char> buf(std::size_t(64 * 1024));
  qint64 total = 0;
  for (;;) {
    // One byte beyond the bound tells a list that breaks it; nothing further is read.
    const qint64 want = std::min<qint64>(qint64(buf.size()), MAX_LIST_BYTES + 1 - total);
    const qint64 n = in.read(buf.data(), want);
    if (n < 0) return fail(in.errorString());
    if (n == 0) break;
    total += n;
    if (total > MAX_LIST_BYTES)
      return fail(tr2(japanese, QStringLiteral("リストが %1 バイトを超えています"),
                      QStringLiteral("the list is larger than %1 bytes"))
                      .arg(MAX_LIST_BYTES));
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const char* end = static_cast<const char*>(std::memchr(p, '\n', std::size_t(buf.data() + n - p)));
      const char* stop = end ? end : buf.data() + n;
      line.append(p, qsizetype(stop - p));
      if (line.size() > MAX_LIST_LINE_BYTES)
        return fail(tr2(japanese, QStringLiteral("%1 行目が %2 バイトを超えています"),
                        QStringLiteral("line %1 is longer than %2 bytes"))
                        .arg(number)
                        .arg(MAX_LIST_LINE_BYTES));
      if (end) take();
      p = end ? end + 1 : stop;
    }
  }
  if (!line.isEmpty()) take();
  return paths;
}

namespace {

bool g_stdin_closed = false;

#ifndef Q_OS_WIN
// What a list may be: a file, or what a pipeline hands over (a pipe, a socket); a terminal too
// for standard input, where the user types the paths. Never a device that reads without end.
bool list_kind_ok(const struct stat& st, bool terminal_ok) {
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (terminal_ok && S_ISCHR(st.st_mode));
}
#endif

}  // namespace

void note_standard_input() {
#ifdef Q_OS_WIN
  const intptr_t h = _get_osfhandle(0);
  g_stdin_closed = h == -1 || h == -2;
#else
  if (::fcntl(0, F_GETFD) != -1) return;
  g_stdin_closed = true;
  // The null device takes the number; should it go elsewhere, standard input stays closed, and
  // the list is refused all the same.
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd > 0) ::close(fd);
#endif
}

std::optional<Inputs> collect(const QStringList& args, const QStringList& lists, bool recursive, bool japanese,
                              QString* error, const QString& skip) {
  QStringList given = args;
  const auto cannot = [&](const QString& list, const QString& why) {
    if (error)
      *error =
          tr2(japanese, QStringLiteral("リスト %1 を読めません: %2"), QStringLiteral("cannot read the list %1: %2"))
              .arg(list, why);
    return std::nullopt;
  };
  const QString not_file_or_pipe =
      tr2(japanese, QStringLiteral("ファイルでもパイプでもありません"), QStringLiteral("neither a file nor a pipe"));
  for (const QString& list : lists) {
    QFile f;
    const bool stdin_list = list == QLatin1String("-");
    if (stdin_list) {
      bool ok = !g_stdin_closed;
#ifndef Q_OS_WIN
      struct stat st {};
      ok = ok && ::fstat(0, &st) == 0;
      if (ok && !list_kind_ok(st, ::isatty(0) == 1)) return cannot(list, not_file_or_pipe);
#endif
      if (!ok || !f.open(0, QIODevice::ReadOnly)) {
        if (error)
          *error = tr2(japanese, QStringLiteral("リストを読めませんでした: 標準入力が閉じています"),
                       QStringLiteral("the list could not be read: standard input is closed"));
        return std::nullopt;
      }
    } else {
      if (QFileInfo(list).isDir())
        return cannot(list, tr2(japanese, QStringLiteral("フォルダです"), QStringLiteral("it is a folder")));
#ifndef Q_OS_WIN
      // Looked at before it is opened: opening a device may already do something.
      struct stat st {};
      if (::stat(QFile::encodeName(list).constData(), &st) == 0 && !list_kind_ok(st, false))
        return cannot(list, not_file_or_pipe);
#endif
      f.setFileName(list);
      if (!f.open(QIODevice::ReadOnly)) return cannot(list, f.errorString());
    }
    QString why;
    const std::optional<QStringList> paths = read_list(f, japanese, &why);
    if (!paths) return cannot(list, why);
    given << *paths;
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
