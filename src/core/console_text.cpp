#include "console_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace console_text {

void use_utf8() {
#ifdef _WIN32
  // Without a console (a pipe, a file, a GUI start) there is nothing to switch: the bytes are UTF-8.
  if (GetConsoleWindow() != nullptr) SetConsoleOutputCP(CP_UTF8);
#endif
}

QByteArray bytes(const QString& text) {
#ifdef _WIN32
  return text.toUtf8();
#else
  return text.toLocal8Bit();
#endif
}

}  // namespace console_text
