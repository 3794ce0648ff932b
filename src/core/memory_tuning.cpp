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
  return mmap_ok && trim_ok;
#else
  return false;
#endif
}

}  // namespace memory_tuning
