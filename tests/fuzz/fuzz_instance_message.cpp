// The message a second start sends to the running instance: any bytes are either refused with a
// reason or give absolute paths, and those paths encode back to the very same bytes.
#include "instance_message.h"

#include <QByteArray>
#include <QDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const instance_message::Payload p = instance_message::decode(bytes);
  if (p.paths.has_value() == !p.error.isEmpty()) std::abort();
  if (!p.paths) return 0;
  for (const QString& path : *p.paths)
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) std::abort();
  if (instance_message::encode(*p.paths) != bytes) std::abort();
  return 0;
}
