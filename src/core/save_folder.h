#pragma once

#include <QString>

#include <memory>

// The folder a save dialog opens in. Every window that saves shares one: the folder of the file
// saved last becomes it, and a folder that has gone since gives way to the home folder.
class SaveFolder {
 public:
  explicit SaveFolder(QString dir = {});

  // The folder to propose: the remembered one while it exists, the home folder otherwise.
  QString dir() const;
  // The remembered folder as it was set, whether or not it still exists.
  QString remembered() const { return _dir; }
  // Starts from `dir` (the last run's folder at start-up).
  void set(const QString& dir) { _dir = dir; }
  // Takes the folder of `saved_file`. False, and nothing changes, when the path is no existing
  // file or its folder is already the remembered one, so that two windows that hand a save on to
  // each other stop after one echo.
  bool remember(const QString& saved_file);

  // The folder of the process: the one every window uses unless it is given another.
  static const std::shared_ptr<SaveFolder>& shared();

 private:
  QString _dir;
};
