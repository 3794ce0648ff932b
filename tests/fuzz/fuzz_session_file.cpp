// Arbitrary text read as a session file, through the reader's own size, nesting and count limits:
// it must either fail with the reader's own error (any other exception is a finding) or give a
// session that, once written, reads back the same at every later round.
#include "session_file.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  Session s;
  try {
    s = session_file::parse_text(text);
  } catch (const SessionError&) {
    return 0;
  }
  // The first write may settle a value (a colour given by name, an override's fraction).
  const Session once = session_file::parse_text(session_file::to_text(s));
  if (!(session_file::parse_text(session_file::to_text(once)) == once)) std::abort();
  return 0;
}
