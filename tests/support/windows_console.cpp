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
  if (!AttachConsole(DWORD(pid))) return QStringLiteral("AttachConsole failed: error %1").arg(GetLastError());
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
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
  QByteArray bytes(qsizetype(wide.size()) * 2, '\0');
  bytes.resize(WideCharToMultiByte(932, 0, wide.data(), int(wide.size()), bytes.data(), int(bytes.size()), nullptr,
                                   nullptr));
  return bytes;
#else
  Q_UNUSED(text);
  return {};
#endif
}
