#include "code_page_932.h"

#include <QStringDecoder>

#ifdef _WIN32
#include <windows.h>

#include <climits>
#endif

namespace code_page_932 {

std::optional<QString> decode(const QByteArray& bytes) {
  if (bytes.isEmpty()) return QString();
#ifdef _WIN32
  if (bytes.size() > INT_MAX) return std::nullopt;
  // MB_ERR_INVALID_CHARS: a byte that is not code page 932 fails the whole text instead of
  // becoming a replacement character.
  const int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  QString text(n, Qt::Uninitialized);
  if (MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()),
                          reinterpret_cast<wchar_t*>(text.data()), n) != n)
    return std::nullopt;
  return text;
#else
  for (const char* name : {"windows-31j", "cp932", "Shift_JIS"}) {
    QStringDecoder dec(name);
    if (!dec.isValid()) continue;
    QString s = dec.decode(bytes);
    if (dec.hasError()) return std::nullopt;
    return s;
  }
  return std::nullopt;
#endif
}

}  // namespace code_page_932
