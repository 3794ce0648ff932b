#include "xml_char_filter.h"

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";

bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Appends the allowed characters of `in` to `out`. With `final` false, a character cut off at the
// end is left unread: the count of bytes read is returned.
qsizetype filter_into(const QByteArray& in, QByteArray& out, bool final) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.constData());
  const qsizetype n = in.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (xml_char(b)) out.append(char(b));
      ++i;
      continue;
    }
    int len = 0;
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
    } else {
      out.append(REPLACEMENT);  // a byte that starts no character
      ++i;
      continue;
    }
    qsizetype k = 1;
    while (k < len && i + k < n && continuation(p[i + k])) c = (c << 6) | (p[i + k++] & 0x3F);
    if (k < len && i + k == n && !final) return i;  // the rest comes with the next write
    const bool whole = k == len;
    // Overlong forms, surrogates and code points beyond U+10FFFF are no characters either.
    const bool valid = whole && !(len == 3 && c < 0x800) && !(len == 4 && c < 0x10000) &&
                       !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
    if (!valid)
      out.append(REPLACEMENT);
    else if (xml_char(c))
      out.append(reinterpret_cast<const char*>(p + i), len);
    i += k;
  }
  return n;
}

}  // namespace

XmlCharFilter::XmlCharFilter(QIODevice* target) : _target(target) {
  QIODevice::open(QIODevice::WriteOnly);
}

XmlCharFilter::~XmlCharFilter() {
  if (isOpen()) XmlCharFilter::close();
}

QByteArray XmlCharFilter::filtered(const QByteArray& utf8) {
  QByteArray out;
  out.reserve(utf8.size());
  filter_into(utf8, out, true);
  return out;
}

void XmlCharFilter::close() {
  if (!_pending.isEmpty() && _target) _target->write(REPLACEMENT);
  _pending.clear();
  QIODevice::close();
}

qint64 XmlCharFilter::readData(char*, qint64) {
  return -1;
}

qint64 XmlCharFilter::writeData(const char* data, qint64 len) {
  if (!_target) return -1;
  const QByteArray in = _pending + QByteArray::fromRawData(data, qsizetype(len));
  QByteArray out;
  out.reserve(in.size());
  const qsizetype used = filter_into(in, out, false);
  _pending = in.mid(used);
  if (!out.isEmpty() && _target->write(out) != out.size()) return -1;
  return len;
}
