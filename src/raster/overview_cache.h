#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class GDALDataset;

// Reduced-resolution copies (overviews) of large GeoTIFFs that have none, built on request into the
// per-user folder "overviews", never beside the user's data: the user's folder may be read-only,
// shared, or under version control, and a stray .ovr there would change what other programs show.
//
// One entry per file version, named by the SHA-256 of the file's canonical path, size, modification
// time and a cheap look at its content (CRC-32 of its first and last CONTENT_CHECK_BYTES: the header
// and the first and last blocks), so that a file replaced by another of the same size with its time
// put back is another version:
//   <key>.ovr.tif  a plain GeoTIFF of the overviews: level 2 as its image, the coarser levels as its
//                  own overviews; it carries the key under ENTRY_TAG
//   <key>.json     what the key was made of; written last, so an entry without it is incomplete
// An entry is opened as a user's file is, and more strictly: a regular file of the folder (no link),
// by the GeoTIFF driver alone, with no virtual path and no file beside it (.ovr, .aux.xml, .msk)
// looked at, so that nothing planted in the folder is followed. An entry whose tag does not name its
// key is removed, never drawn. A file that changes gets another key: a stale entry is never found,
// and is removed by the next build (or prune_stale) together with entries of files that are gone and
// with entries of another layout (an earlier version's .vrt and .vrt.ovr), which are stale.
namespace overview_cache {

// Overviews are made until the longer side fits into this many pixels: at that size a whole-file
// view is one quick read.
inline constexpr int TARGET_SIZE = 512;

// The folder of the entries: <per-user base>/overviews. Kept apart from the map-tile cache, whose
// size-bounded clean-up and "clear" would otherwise delete overviews in use or push every map tile
// out for one large file.
QString folder();

// Bytes at each end of a file that its key's content check covers.
inline constexpr qint64 CONTENT_CHECK_BYTES = 64 * 1024;
// The metadata item of an entry's GeoTIFF that holds its key.
inline constexpr const char* ENTRY_TAG = "MIRELO_OVERVIEWS_OF";
// The largest record (<key>.json) that is read; a larger one, or one that is not a regular file, is
// ignored with a warning.
inline constexpr qint64 MAX_RECORD_BYTES = 64 * 1024;

// What an entry is keyed by. Absent for a path that is not a regular file, or cannot be read.
struct FileKey {
  QString canonical_path;
  qint64 size = 0;
  qint64 mtime_ms = 0;   // modification time, milliseconds since the epoch (UTC)
  quint32 head_crc = 0;  // CRC-32 of the first CONTENT_CHECK_BYTES
  quint32 tail_crc = 0;  // CRC-32 of the last CONTENT_CHECK_BYTES
  bool operator==(const FileKey&) const = default;
};
std::optional<FileKey> file_key(const QString& path);
// The entry name of a key: 64 lower-case hex digits.
QString key_name(const FileKey& key);

// Overview factors for a raster of cols × rows: 2, 4, 8, … until the longer side divided by the
// factor is at most TARGET_SIZE. Empty when the raster fits already.
QList<int> overview_factors(int cols, int rows);

// Whether the dataset brings overviews of its own (inside the file, or a .ovr beside it that the
// user made): those are used as they are, and nothing is built for it.
bool has_own_overviews(GDALDataset* ds);

// The <key>.ovr.tif of a complete entry for the file as it is now; absent when there is none.
std::optional<QString> cached_for(const QString& path);

// The overviews cached for the file as it is now: the entry's GeoTIFF, whose image is the level
// that halves the file (its size is ((cols + 1) / 2, (rows + 1) / 2), its bands the file's) and whose
// own overviews are the coarser levels. Null when there is none, or when the entry fails its checks
// (then it is removed, with a warning).
std::shared_ptr<GDALDataset> open_cached(const QString& path);

// Progress of a build, 0 … 1; returning false cancels it.
using Progress = std::function<bool(double fraction)>;

struct BuildResult {
  enum class Status {
    Built,          // made now
    AlreadyCached,  // a complete entry exists
    OwnOverviews,   // the file has overviews of its own: nothing to build
    TooSmall,       // the file fits into TARGET_SIZE: overviews would not help
    Cancelled,      // the progress callback said stop; nothing is left behind
    Failed,         // see `error`; nothing is left behind
  };
  Status status = Status::Failed;
  QString entry_path;  // Built and AlreadyCached: the entry's <key>.ovr.tif
  QString error;       // Failed: what went wrong (GDAL's message or the file system's)
  bool ok() const { return status == Status::Built || status == Status::AlreadyCached; }
};

// Builds the overviews of the file at `path` (nearest neighbour, DEFLATE). Blocking and long for a
// large file: run it on the work pool, never on the GUI thread. Builds of this process run one at a
// time; a second build of the same file finds the first one's entry. Partial files of a cancelled
// or failed build are removed.
BuildResult build(const QString& path, const Progress& progress = {});

// Removes entries whose file is gone or has changed since, and files of no complete entry (left by a
// build that was killed). Returns the number of entries removed.
int prune_stale();

}  // namespace overview_cache
