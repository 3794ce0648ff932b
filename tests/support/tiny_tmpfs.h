#pragma once

#include <QString>

// A small tmpfs of a test's own: a real full disk. Mounting needs the right to (root in a
// sandbox); a test without it skips. Unmounted when it goes.
class TinyTmpfs {
 public:
  TinyTmpfs(const QString& dir, int kib);
  ~TinyTmpfs();
  TinyTmpfs(const TinyTmpfs&) = delete;
  TinyTmpfs& operator=(const TinyTmpfs&) = delete;

  bool mounted() const { return _mounted; }
  // Fills what is left with the file "filler", so that the next write fails with ENOSPC.
  void fill() const;
  // Removes the filler again.
  void empty() const;

 private:
  QString _dir;
  bool _mounted = false;
};
