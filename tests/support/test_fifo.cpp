#include "test_fifo.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

TestFifo::TestFifo(const QString& path) {
#ifdef _WIN32
  _path = QStringLiteral("\\\\.\\pipe\\") + QFileInfo(path).fileName();
  // PIPE_NOWAIT: ConnectNamedPipe answers at once, so the watcher only looks.
  const HANDLE h = CreateNamedPipeW(reinterpret_cast<const wchar_t*>(_path.utf16()), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
  _made = h != INVALID_HANDLE_VALUE;
  if (!_made) return;
  _pipe = h;
  _watch = std::thread([this, h] {
    while (!_stop) {
      if (!ConnectNamedPipe(h, nullptr) && GetLastError() == ERROR_PIPE_CONNECTED) {
        _opened = true;
        DisconnectNamedPipe(h);  // the reader's next read fails instead of waiting
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
#else
  _path = path;
  const QByteArray name = QFile::encodeName(path);
  _made = ::mkfifo(name.constData(), 0600) == 0;
  if (!_made) return;
  _watch = std::thread([this, name] {
    while (!_stop) {
      const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {  // only succeeds while a reader has it open; closing it ends the reader's read
        _opened = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
#endif
}

TestFifo::~TestFifo() {
  _stop = true;
  if (_watch.joinable()) _watch.join();
#ifdef _WIN32
  if (_pipe) CloseHandle(_pipe);
#else
  if (_made) QFile::remove(_path);
#endif
}
