/*
 * Asks the system for the running program's path, with forward slashes, and returns an empty
 * string when that fails.
 */
#include "own_executable.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

QString own_executable_path() {
#if defined(_WIN32)
  // Long paths: the buffer grows until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    // n equal to the buffer size means a truncated name, so only a smaller n is accepted.
    if (n < buf.size()) return QDir::fromNativeSeparators(QString::fromWCharArray(buf.data(), int(n)));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
#elif defined(__linux__)
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#else
  return {};
#endif
}
