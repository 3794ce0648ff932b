// Lenient palette reader: never fails; every colour it yields is a valid opaque RGB colour and no
// palette is empty.
#include "palette_store.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const auto palettes = PaletteStore::parse_text(text);
  for (const auto& [name, colors] : palettes) {
    if (colors.isEmpty()) std::abort();
    for (const QColor& c : colors)
      if (!c.isValid() || c.alpha() != 255) std::abort();
  }
  return 0;
}
