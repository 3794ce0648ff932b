/*
 * Keeps the last folder of each dialog and the window geometry in memory, and mirrors them in a
 * small JSON file. attach names that file and loads it through read_json; after that, a setter
 * that really changes something rewrites the whole file through to_json and _write. Until attach
 * is called, or after reset, the state works in memory only.
 */
#include "user_state.h"

#include "atomic_file.h"
#include "log.h"
#include "path_utils.h"
#include "user_file.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString DIRS = QStringLiteral("last_dirs");
const QString GEOMETRY = QStringLiteral("window_geometry");
// Far above what the record holds; a larger file is not read.
constexpr qint64 MAX_BYTES = 64 * 1024;

}  // namespace

UserState& user_state() {
  static UserState state;
  return state;
}

void UserState::reset() {
  _path.clear();
  _dirs.clear();
  _geometry.clear();
}

// The path is kept even when the file is missing or unreadable, so the next change writes a fresh
// file there. A missing file is the normal first run and logs nothing.
void UserState::attach(const QString& path) {
  reset();
  _path = path;
  const user_file::Content file = user_file::read(path, MAX_BYTES);
  if (file.outcome == user_file::Outcome::Missing) return;
  const QStringList problems = file.ok() ? read_json(file.bytes) : QStringList{file.reason};
  if (!problems.isEmpty())
    MLOG_WARNING(QStringLiteral("Remembered state unreadable (%1), defaults used: %2")
                     .arg(problems.join(QStringLiteral("; ")), path));
}

// Replaces the current state and returns one line per problem. A bad entry costs only itself:
// {"last_dirs": {"a": "/tmp", "b": 5}} keeps a and reports last_dirs.b.
QStringList UserState::read_json(const QByteArray& text) {
  _dirs.clear();
  _geometry.clear();
  QStringList problems;
  if (text.size() > MAX_BYTES) return {QStringLiteral("larger than %1 bytes").arg(MAX_BYTES)};
  QJsonObject root;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
  if (err.error != QJsonParseError::NoError)
    problems << err.errorString();
  else if (!doc.isObject())
    problems << QStringLiteral("not a JSON object");
  else
    root = doc.object();
  // After a parse error root is empty, so the checks from here on add no further problems.
  if (root.contains(DIRS) && !root.value(DIRS).isObject()) problems << DIRS + QStringLiteral(" is not an object");
  const QJsonObject dirs = root.value(DIRS).toObject();
  for (auto it = dirs.begin(); it != dirs.end(); ++it) {
    if (it.value().isString() && !it.value().toString().isEmpty())
      _dirs.insert(it.key(), it.value().toString());
    else
      problems << DIRS + QLatin1Char('.') + it.key() + QStringLiteral(" is not a folder name");
  }
  if (root.contains(GEOMETRY)) {
    // Without the abort option, Qt skips invalid characters and would return damaged bytes as a
    // success.
    const auto decoded = QByteArray::fromBase64Encoding(root.value(GEOMETRY).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // A number or an object becomes an empty string above, which decodes without error; the type
    // test is what rejects it.
    if (root.value(GEOMETRY).isString() && decoded)
      _geometry = *decoded;
    else
      problems << GEOMETRY + QStringLiteral(" is not base64 text");
  }
  return problems;
}

// A folder that is gone gives an empty string but stays recorded, so it is offered again once it
// is back, for example on a remounted drive.
QString UserState::last_dir(const QString& dialog) const {
  const QString d = _dirs.value(dialog);
  return !d.isEmpty() && QFileInfo(d).isDir() ? d : QString();
}

void UserState::remember_dir(const QString& dialog, const QString& folder_or_file) {
  if (folder_or_file.isEmpty()) return;
  const QFileInfo fi(folder_or_file);
  // A path that is no existing folder counts as a file and yields its parent: /tmp/maps/new.png
  // gives /tmp/maps, even before the file exists. Cleaning makes equal folders compare equal
  // below, which spares a write.
  const QString dir = QDir::cleanPath(fi.isDir() ? fi.absoluteFilePath() : fi.absolutePath());
  if (!QFileInfo(dir).isDir() || _dirs.value(dialog) == dir) return;
  _dirs.insert(dialog, dir);
  _write();
}

void UserState::set_geometry(const QByteArray& geometry) {
  // An empty geometry is ignored, so this call cannot erase a stored one.
  if (geometry.isEmpty() || geometry == _geometry) return;
  _geometry = geometry;
  _write();
}

QByteArray UserState::to_json() const {
  QJsonObject dirs;
  for (auto it = _dirs.begin(); it != _dirs.end(); ++it) dirs.insert(it.key(), it.value());
  QJsonObject root;
  root.insert(DIRS, dirs);
  if (!_geometry.isEmpty()) root.insert(GEOMETRY, QString::fromLatin1(_geometry.toBase64()));
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool UserState::_write() const {
  // Having no file to write to counts as success.
  if (_path.isEmpty()) return true;
  AtomicFile f(_path);
  // The order matters: each step runs only if the one before it succeeded. On failure the new
  // value stays in memory and goes out with the next change.
  if (!f.open() || f.write(to_json()) < 0 || !f.commit()) {
    MLOG_WARNING(QStringLiteral("cannot write the remembered state: ") + _path + QStringLiteral(": ") + f.error_text());
    return false;
  }
  // What the program keeps for one user is the user's alone (the atomic file takes the usual mode).
  path_utils::make_private(_path);
  return true;
}
