#pragma once

#include <QString>

#include <cstdint>

// Upkeep of the shared disk cache of map tiles: <cache>/<tile-set code>/<z>/<x>/<y>.<ext>, with
// notile.png lying directly in <cache>. Only regular files inside the sub-folders are ever
// deleted; symbolic links are neither followed nor deleted by the clean-up, so nothing outside
// the cache folder can be reached through one.
namespace tile_cache {

inline constexpr std::int64_t SIZE_LIMIT = 1000000000;  // bytes (10^9)

// Deletes the least recently used tile files (last use: the later of modification and access
// time) until the files left sum to at most `limit` bytes. Stops at the first file that cannot
// be examined or deleted. Returns the number of files deleted, or −1 when `dir` is no folder.
int cleanup(const QString& dir, std::int64_t limit = SIZE_LIMIT);

// Removes every sub-folder of `dir` with its content (a symbolic link is removed as a link);
// files directly in `dir` stay. Returns whether everything went.
bool clear(const QString& dir);

}  // namespace tile_cache
