// Arbitrary text read as the common settings file, through the reader's own size and nesting
// limits: it must either fail with the reader's own error (any other exception is a finding) or
// give normalised settings that survive writing and reading back.
#include "settings_error.h"
#include "settings_file.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  CommonSettings s;
  try {
    s = parse_settings_text(text);
  } catch (const SettingsError&) {
    return 0;
  }
  if (!(s.normalized() == s)) std::abort();
  const CommonSettings back = parse_settings_text(settings_file_text(s));
  if (!(back == s)) std::abort();
  return 0;
}
