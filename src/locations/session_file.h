#pragma once

#include "location_model.h"
#include "series_model_fit.h"
#include "setting_row_values.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>

// What a window keeps of its work on one stack (one data folder) between runs: the locations with
// their styles, the reference location, the chart's model and the window's colour-scale overrides.
// One small JSON file per data folder in the per-user "sessions" folder, named by a digest of the
// folder's path; written whole or not at all (temporary file, fsync, rename), the user's alone.
struct SessionLocation {
  double lat = 0;
  double lon = 0;
  QString name;
  QColor color;
  MarkerShape marker_shape = MarkerShape::Circle;
  bool visible = true;
  bool operator==(const SessionLocation&) const = default;
};

struct Session {
  QString data_dir;  // the folder the session belongs to (a digest may collide; the path does not)
  QList<SessionLocation> locations;
  std::optional<QString> reference_id;  // location id text
  SeriesModelSpec model;
  QMap<QString, SettingRowValues> overrides;  // layer key → the window's own colour scale
  bool operator==(const Session&) const = default;
};

// A session file that cannot be taken; `what()` carries the reason for the log.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace session_file {

// A session is a few hundred bytes per location: a larger file is no session of ours and is refused
// before it is parsed.
inline constexpr qint64 MAX_BYTES = qint64(4) << 20;
inline constexpr int FORMAT_VERSION = 1;

// <per-user base>/sessions.
QString folder();
// The folder's data folder key: the absolute, clean path (symbolic links resolved when it exists).
QString canonical_data_dir(const QString& data_dir);
// <sessions folder>/<SHA-256 of the canonical data folder, hex>.json.
QString path_for(const QString& sessions_folder, const QString& data_dir);

QByteArray to_text(const Session& session);
// Throws SessionError for a text above MAX_BYTES, one that is not the JSON written by to_text
// (truncated, wrong types, unknown marker shapes, bad colours), or one with more locations than
// LocationModel::MAX_LOCATIONS.
Session parse_text(const QByteArray& text);

// The session of `data_dir` stored at `path`; absent when there is none, or when the file belongs
// to another folder. A file that cannot be read is moved aside as <name>.broken_YYYYMMDD_HHMMSS,
// byte for byte, with one WARNING in the log, and absent is returned.
std::optional<Session> load(const QString& path, const QString& data_dir);

// Writes the session; the folder is made (0700) when missing, the file is 0600. False with the
// reason in `error` when it could not be written (an existing file then keeps its bytes).
bool save(const Session& session, const QString& path, QString* error = nullptr);

// Every window of one stack shares the stack's one file. What a window writes is `stored` (the file
// as it is now, perhaps written by another window meanwhile) with the window's own changes: those
// between `base` (what the window last read or wrote) and `mine` (what it holds now). A location is
// taken by its id: the window's added or changed ones replace the stored entry in place or follow
// the stored ones in the window's order, the ones it removed go, and every other stored entry stays
// as it is; the reference, the model and each colour override are the window's when it changed
// them, else the stored ones. A reference whose location is gone is dropped.
Session merge(const Session& stored, const Session& base, const Session& mine);

// A write killed before its rename leaves its temporary file behind. Removes, in `sessions_folder`,
// the regular files older than `min_age` whose names are exactly the atomic writer's temporaries of
// a session file; nothing else is touched. Returns how many went.
inline constexpr int STALE_TEMPORARY_SECONDS = 60;
int remove_stale_temporaries(const QString& sessions_folder, const QDateTime& now,
                             int min_age_seconds = STALE_TEMPORARY_SECONDS);

}  // namespace session_file
