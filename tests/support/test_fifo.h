#pragma once

#include <QString>

#include <atomic>
#include <thread>

// A pipe with a name that a program under test may mistake for a file: a FIFO at the given path
// on POSIX; on Windows, whose file system has no FIFO, a named pipe \\.\pipe\<the path's file name>,
// which opens like a file by that name. path() is the name to hand to the code under test.
//
// A watcher thread notes whether anybody opened the pipe (such a reader would block for good) and
// releases that reader at once, so that a faulty build fails instead of hanging.
class TestFifo {
 public:
  explicit TestFifo(const QString& path);
  ~TestFifo();
  TestFifo(const TestFifo&) = delete;
  TestFifo& operator=(const TestFifo&) = delete;

  bool made() const { return _made; }
  QString path() const { return _path; }
  bool opened() const { return _opened; }

 private:
  QString _path;
  bool _made = false;
  void* _pipe = nullptr;  // the Windows pipe's handle
  std::atomic<bool> _stop{false}, _opened{false};
  std::thread _watch;
};
