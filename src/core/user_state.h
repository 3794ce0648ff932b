#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// What the program remembers for its user between runs: the last folder of each file dialog and
// the geometry of the last window closed. One process-wide record, kept in a JSON file of the
// per-user settings folder, rewritten whole (atomic, mode 0600) whenever something changes. Until
// a file is attached it lives in memory only (tests, the export).
class UserState {
 public:
  // Dialog names.
  static inline const QString OPEN = QStringLiteral("open");
  static inline const QString SAVE = QStringLiteral("save");
  static inline const QString CSV = QStringLiteral("csv");

  // Reads `path` and writes there from now on. A missing file gives the defaults silently; one
  // that cannot be read, or members that make no sense, give the defaults for what is unreadable
  // and one WARNING.
  void attach(const QString& path);
  QString path() const { return _path; }

  // The last folder of `dialog`, or empty when none is known or it no longer exists.
  QString last_dir(const QString& dialog) const;
  // Remembers the folder of `dialog` (a folder, or the folder of a file) and writes the file when
  // it changed.
  void remember_dir(const QString& dialog, const QString& folder_or_file);

  // Qt's saved window geometry, or empty.
  QByteArray geometry() const { return _geometry; }
  void set_geometry(const QByteArray& geometry);

  // The text written to the file.
  QByteArray to_json() const;
  // Takes the record from `text`, a file's content, in place of the current one (the file stays
  // attached, nothing is written). What makes no sense is left at its default and named in the
  // result, one item each; empty when all of it was taken.
  QStringList read_json(const QByteArray& text);

  void reset();

 private:
  bool _write() const;

  QString _path;
  QHash<QString, QString> _dirs;
  QByteArray _geometry;
};

// The program's one record.
UserState& user_state();
