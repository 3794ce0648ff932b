/*
 * Holds the folder that save dialogs propose and checks it against the disk at each query, so a
 * folder that is missing for a while is passed over without being forgotten.
 */
#include "save_folder.h"

#include <QDir>
#include <QFileInfo>

SaveFolder::SaveFolder(QString dir) : _dir(dir.isEmpty() ? QDir::homePath() : std::move(dir)) {}

QString SaveFolder::dir() const {
  if (!_dir.isEmpty() && QFileInfo(_dir).isDir()) return _dir;
  return QDir::homePath();
}

bool SaveFolder::remember(const QString& saved_file) {
  if (saved_file.isEmpty() || !QFileInfo(saved_file).isFile()) return false;
  // absolutePath drops the file name: saving /a/b/x.png remembers /a/b.
  const QString folder = QFileInfo(saved_file).absolutePath();
  if (!QFileInfo(folder).isDir() || folder == _dir) return false;
  _dir = folder;
  return true;
}

const std::shared_ptr<SaveFolder>& SaveFolder::shared() {
  static const std::shared_ptr<SaveFolder> folder = std::make_shared<SaveFolder>();
  return folder;
}
