// Single-instance lock reader: any bytes give a content that is either invalid or names a process
// id, and what the writer makes of a valid content reads back to the same content.
#include "process_lock.h"

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

bool same_time(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  const LockContent c = parse_lock(text);
  if (c.valid != c.pid.has_value()) std::abort();
  if (!c.valid && c.ctime) std::abort();
  if (c.valid) {
    // The two lines as the writer puts them.
    const QByteArray again =
        QByteArray::number(*c.pid) + '\n' + (c.ctime ? shortest_double(*c.ctime).toLatin1() : QByteArray()) + '\n';
    const LockContent d = parse_lock(again);
    if (!d.valid || d.pid != c.pid || !same_time(d.ctime, c.ctime)) std::abort();
  }
  return 0;
}
