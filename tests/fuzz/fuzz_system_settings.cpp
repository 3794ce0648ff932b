// system.json reader: any input either gives settings whose numeric members are all usable, or is
// refused with std::runtime_error; nothing else may happen.
#include "system_settings.h"

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The WARNING of every bad member also goes to standard output; keep the fuzzer's own output readable.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    const SystemSettings s = parse_system_settings(text);
    if (s.tilesize() < 256 || s.tilesize() > 8192) std::abort();
    if (s.orvel_timer() < 200 || s.cache_timer() < 200) std::abort();
    const double n = s.network_timer();
    if (!(n >= 200 && n <= 60000)) std::abort();
    const double vp = s.vpfactor();
    if (!(vp >= 0.0 && vp <= 1.0)) std::abort();
    (void)s.debug();
    (void)s.proxies();
    if (s.tile_server().endsWith(QLatin1Char('/'))) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
