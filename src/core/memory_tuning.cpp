#include "memory_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace memory_tuning {

bool keep_freed_blocks() {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB (glibc's ceiling for this setting, above one 2048² tile of 16 MiB) come
  // from the heap instead of fresh mappings, and up to 512 MiB of freed heap stay with the process
  // rather than being trimmed after each pass. Setting either also stops glibc from moving the
  // thresholds on its own.
  constexpr int MMAP_THRESHOLD = 32 * 1024 * 1024;
  constexpr int TRIM_THRESHOLD = 512 * 1024 * 1024;
  const bool mmap_ok = mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) == 1;
  const bool trim_ok = mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) == 1;
  // One arena for every thread. The pictures of a pass are made on the pool's threads and freed on
  // the GUI thread; with an arena per thread, a pool thread's heap that became wholly free was
  // unmapped and the next pass touched fresh pages again (about 12 µs per 4 KiB page on the
  // machines measured). Large blocks are few, so the shared arena's lock costs nothing measurable.
  const bool arena_ok = mallopt(M_ARENA_MAX, 1) == 1;
  return mmap_ok && trim_ok && arena_ok;
#else
  return false;
#endif
}

}  // namespace memory_tuning
