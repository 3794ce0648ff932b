/*
 * Gives the tests three Windows facilities: console control events, the system's code page
 * converter and the registry value with the user's connection settings. start_with_own_console has
 * to be applied before the process starts, since send_ctrl_c later attaches to the console made
 * for it. set_internet_autoconfig_url returns the previous bytes, which the caller hands to
 * restore_internet_settings when done.
 */
#include "windows_console.h"

#include <QByteArray>
#include <QProcess>

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace windows_console {

void start_with_own_console(QProcess* p) {
#ifdef _WIN32
  p->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
    // The two flags ask for opposite things, so CREATE_NO_WINDOW is cleared before
    // CREATE_NEW_CONSOLE is added; the other flags stay as QProcess set them.
    a->flags = (a->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_CONSOLE;
  });
#else
  Q_UNUSED(p);
#endif
}

QString send_ctrl_c(qint64 pid) {
#ifdef _WIN32
  // A console event reaches every process of the sender's console: this process joins the
  // program's console for the moment, ignoring the event itself.
  FreeConsole();
  // A process can be attached to one console at a time, so its own has to be given up before this
  // call.
  if (!AttachConsole(DWORD(pid))) return QStringLiteral("AttachConsole failed: error %1").arg(GetLastError());
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  // Read before FreeConsole, which may overwrite the error code.
  const DWORD error = GetLastError();
  FreeConsole();
  if (sent) return {};
  return QStringLiteral("GenerateConsoleCtrlEvent failed: error %1").arg(error);
#else
  Q_UNUSED(pid);
  return QStringLiteral("no Windows console");
#endif
}

}  // namespace windows_console

QByteArray windows_cp932_bytes(const QString& text) {
#ifdef _WIN32
  const std::wstring wide = text.toStdWString();
  // Code page 932 takes at most two bytes per UTF-16 unit: three kanji fill the six bytes
  // reserved, three ASCII letters use three of them. The resize then cuts the array to the length
  // written.
  QByteArray bytes(qsizetype(wide.size()) * 2, '\0');
  bytes.resize(
      WideCharToMultiByte(932, 0, wide.data(), int(wide.size()), bytes.data(), int(bytes.size()), nullptr, nullptr));
  return bytes;
#else
  Q_UNUSED(text);
  return {};
#endif
}

#ifdef _WIN32
namespace {

const wchar_t* const CONNECTIONS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const DEFAULT_SETTINGS = L"DefaultConnectionSettings";

void append_dword(QByteArray& b, quint32 v) {
  b.append(reinterpret_cast<const char*>(&v), 4);  // little-endian, as Windows has it
}

}  // namespace
#endif

std::optional<QByteArray> set_internet_autoconfig_url(const QString& url) {
#ifdef _WIN32
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::optional<QByteArray> earlier;
  DWORD size = 0;
  // The first query asks for the size alone and the second fills the buffer; if either fails, the
  // earlier setting counts as absent.
  if (RegQueryValueExW(key, DEFAULT_SETTINGS, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    QByteArray old(qsizetype(size), '\0');
    if (RegQueryValueExW(key, DEFAULT_SETTINGS, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()), &size) ==
        ERROR_SUCCESS)
      earlier = old.left(qsizetype(size));
  }
  // The settings record: version, change counter, flags (1 direct, 4 a configuration script), the
  // proxy and its exceptions (none), the script's address, then fields that stay zero.
  const QByteArray address = url.toLatin1();
  QByteArray record;
  append_dword(record, 0x46);
  append_dword(record, 1);
  // With an address the flags are 1 | 4 = 5, without one 1. The whole record is 24 bytes of
  // leading fields, the address and 32 zero bytes, so a 30-character address makes 86 bytes.
  append_dword(record, url.isEmpty() ? 1 : 1 | 4);
  append_dword(record, 0);
  append_dword(record, 0);
  append_dword(record, quint32(address.size()));
  record += address;
  for (int i = 0; i < 8; ++i) append_dword(record, 0);
  RegSetValueExW(key, DEFAULT_SETTINGS, 0, REG_BINARY, reinterpret_cast<const BYTE*>(record.constData()),
                 DWORD(record.size()));
  RegCloseKey(key);
  return earlier;
#else
  Q_UNUSED(url);
  return std::nullopt;
#endif
}

// Writes the earlier bytes back unchanged. An empty optional means there was no value before, so
// the value is deleted rather than written empty.
void restore_internet_settings(const std::optional<QByteArray>& earlier) {
#ifdef _WIN32
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  if (earlier)
    RegSetValueExW(key, DEFAULT_SETTINGS, 0, REG_BINARY, reinterpret_cast<const BYTE*>(earlier->constData()),
                   DWORD(earlier->size()));
  else
    RegDeleteValueW(key, DEFAULT_SETTINGS);
  RegCloseKey(key);
#else
  Q_UNUSED(earlier);
#endif
}
