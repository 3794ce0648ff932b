// Arbitrary text read as window_state.json: the reader either takes it or names what it could not
// take, never anything else; what it took, once written, reads back whole and the same.
#include "user_state.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  UserState first;
  first.read_json(text);
  const QByteArray written = first.to_json();
  UserState again;
  if (!again.read_json(written).isEmpty()) std::abort();
  if (again.to_json() != written || again.geometry() != first.geometry()) std::abort();
  return 0;
}
