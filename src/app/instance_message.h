#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The message by which a second start hands its files to the running instance over the local
// socket: a header of 4 magic bytes, one version byte and the payload's length (4 bytes, big
// endian), then the payload: each absolute path in UTF-8 followed by one NUL byte. The running
// instance answers one ACK byte once it has taken the files.
namespace instance_message {

inline constexpr char MAGIC[4] = {'M', 'R', 'L', 'O'};
inline constexpr quint8 VERSION = 1;
inline constexpr int HEADER_BYTES = 9;
// Far above any real list of files; a larger claim is refused before a byte of it is read.
inline constexpr quint32 MAX_PAYLOAD = 1u << 20;
inline constexpr char ACK = 'K';

// The whole message; empty when a path is empty or relative, or the list exceeds MAX_PAYLOAD.
QByteArray encode(const QStringList& absolute_paths);

// The header's verdict once HEADER_BYTES have arrived.
struct Header {
  bool ok = false;
  quint32 length = 0;  // payload bytes that follow
  QString error;       // why it was refused
};
Header read_header(const QByteArray& head);

// The paths of a payload, or the reason it is refused (not UTF-8, a relative or empty path, no
// final NUL).
struct Payload {
  std::optional<QStringList> paths;
  QString error;
};
Payload read_payload(const QByteArray& payload);

// Header and payload together, exactly one message and nothing after it.
Payload decode(const QByteArray& message);

}  // namespace instance_message
