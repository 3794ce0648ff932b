/*
 * Builds and checks the byte message that carries file paths between two instances. A receiver can
 * work in two steps, `read_header` to learn how many bytes follow and `read_payload` once they are
 * there, or give a whole message to `decode`, which runs both. Failures come back as values: an
 * empty array from `encode`, an error text from the readers.
 */
#include "instance_message.h"

#include <QDir>
#include <QStringDecoder>
#include <QtEndian>

#include <cstring>

namespace instance_message {

QByteArray encode(const QStringList& absolute_paths) {
  QByteArray payload;
  for (const QString& p : absolute_paths) {
    // A NUL inside a path would split it in two at the receiver. An empty list is not refused and
    // yields a bare header.
    if (p.isEmpty() || !QDir::isAbsolutePath(p) || p.contains(QChar(0))) return {};
    payload += p.toUtf8();
    payload += '\0';
    if (quint32(payload.size()) > MAX_PAYLOAD) return {};
  }
  QByteArray out(HEADER_BYTES, '\0');
  std::memcpy(out.data(), MAGIC, 4);
  out[4] = char(VERSION);
  // Fills bytes 5 to 8. The single path "/a" gives a payload of 3 bytes, so a length of 00 00 00
  // 03 and a message of 12 bytes.
  qToBigEndian(quint32(payload.size()), out.data() + 5);
  return out + payload;
}

Header read_header(const QByteArray& head) {
  Header h;
  if (head.size() < HEADER_BYTES) {
    h.error = QStringLiteral("short header");
    return h;
  }
  if (std::memcmp(head.constData(), MAGIC, 4) != 0) {
    h.error = QStringLiteral("not a Mirelo message");
    return h;
  }
  if (quint8(head[4]) != VERSION) {
    h.error = QStringLiteral("version %1 unknown").arg(quint8(head[4]));
    return h;
  }
  h.length = qFromBigEndian<quint32>(head.constData() + 5);
  if (h.length > MAX_PAYLOAD) {
    h.error = QStringLiteral("%1 bytes announced, at most %2 taken").arg(h.length).arg(MAX_PAYLOAD);
    return h;
  }
  h.ok = true;
  return h;
}

Payload read_payload(const QByteArray& payload) {
  Payload r;
  // The loop below relies on this: without a final NUL, `indexOf` would return -1, `start` would
  // go back to 0 and the loop would never end.
  if (!payload.isEmpty() && !payload.endsWith('\0')) {
    r.error = QStringLiteral("the last path is not terminated");
    return r;
  }
  QStringList paths;
  qsizetype start = 0;
  while (start < payload.size()) {
    const qsizetype end = payload.indexOf('\0', start);
    const QByteArray bytes = payload.mid(start, end - start);
    start = end + 1;
    // A byte-order mark is kept as a character (and so makes the path relative), never skipped.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString path = utf8.decode(bytes);
    if (utf8.hasError()) {
      r.error = QStringLiteral("a path is not UTF-8");
      return r;
    }
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
      r.error = QStringLiteral("a path is empty or relative");
      return r;
    }
    paths << path;
  }
  // Set only after every path has passed, so one bad path refuses the whole list.
  r.paths = paths;
  return r;
}

Payload decode(const QByteArray& message) {
  const Header h = read_header(message.left(HEADER_BYTES));
  if (!h.ok) return {std::nullopt, h.error};
  // Both missing and surplus bytes are refused.
  if (message.size() != HEADER_BYTES + qsizetype(h.length))
    return {std::nullopt,
            QStringLiteral("%1 payload bytes, %2 announced").arg(message.size() - HEADER_BYTES).arg(h.length)};
  return read_payload(message.mid(HEADER_BYTES));
}

}  // namespace instance_message
