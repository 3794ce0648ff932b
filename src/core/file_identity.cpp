#include "file_identity.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#ifdef _WIN32
namespace {

const wchar_t* wide(const QString& s) {
  return reinterpret_cast<const wchar_t*>(s.utf16());
}

}  // namespace
#endif

std::optional<FileIdentity> file_identity(const QString& path, bool follow_links) {
#ifdef _WIN32
  const QString native = QDir::toNativeSeparators(path);
  // No access asked: the identity of a file that another program holds open is still readable.
  // FILE_FLAG_BACKUP_SEMANTICS opens folders too.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = CreateFileW(wide(native), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  const QByteArray n = QFile::encodeName(path);
  if ((follow_links ? ::stat(n.constData(), &st) : ::lstat(n.constData(), &st)) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
#endif
}

bool is_symbolic_link(const QString& path) {
#ifdef _WIN32
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileW(wide(QDir::toNativeSeparators(path)), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  // dwReserved0 holds the reparse tag of a reparse point; a name surrogate stands for another name.
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(data.dwReserved0);
#else
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}
