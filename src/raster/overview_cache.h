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
// One entry per file version, named by the SHA-256 of the file's canonical path, size and
// modification time:
//   <key>.vrt      a virtual dataset that reads the file itself (absolute path)
//   <key>.vrt.ovr  the overviews of that virtual dataset (GDAL finds them by this name)
//   <key>.json     what the key was made of; written last, so an entry without it is incomplete
// A file that changes gets another key: a stale entry is never found, and is removed by the next
// build (or prune_stale) together with entries of files that are gone.
namespace overview_cache {

// Overviews are made until the longer side fits into this many pixels: at that size a whole-file
// view is one quick read.
inline constexpr int TARGET_SIZE = 512;

// The folder of the entries: <per-user base>/overviews. Kept apart from the map-tile cache, whose
// size-bounded clean-up and "clear" would otherwise delete overviews in use or push every map tile
// out for one large file.
QString folder();

// What an entry is keyed by. Absent for a path that is not a regular file.
struct FileKey {
  QString canonical_path;
  qint64 size = 0;
  qint64 mtime_ms = 0;  // modification time, milliseconds since the epoch (UTC)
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

// The <key>.vrt of a complete entry for the file as it is now; absent when there is none.
std::optional<QString> cached_for(const QString& path);

// The dataset for reads at reduced resolution (RasterIO into a smaller buffer, which takes the best
// overview by itself): the file when it has overviews of its own or none are cached, else the cached
// virtual dataset, which has the file's size, bands and georeference plus the overviews. Null when
// the file cannot be opened as a GeoTIFF. Only plain files are opened, as layers are.
std::shared_ptr<GDALDataset> open_for_reduced_reads(const QString& path);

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
  QString vrt_path;  // Built and AlreadyCached: the entry's <key>.vrt
  QString error;     // Failed: what went wrong (GDAL's message or the file system's)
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
