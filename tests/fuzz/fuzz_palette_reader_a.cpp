// Strict palette reader: any input either parses or raises LoadError; nothing else may happen.
#include "load_color.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromLocal8Bit(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    const PaletteTable t = load_color::parse_text(text);
    for (auto it = t.cbegin(); it != t.cend(); ++it)
      for (const PaletteEntry& e : *it) (void)(e.r() + e.g() + e.b());
  } catch (const load_color::LoadError& e) {
    if (e.line_no < 1) std::abort();  // a content error always names its line
  }
  return 0;
}
