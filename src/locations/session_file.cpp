/*
 * Keeps the locations, reference, series model and setting overrides of one data folder as
 * versioned JSON, in a file named after a digest of that folder's path. Writing goes from the
 * session through to_text to save; reading goes from load through parse_text, which refuses the
 * whole text at the first member it cannot accept. A refused file is moved aside and counts as no
 * session, so bad content never reaches the caller as an exception. merge touches no file: it
 * combines the stored session, the one a window started from and the one it holds now. For windows
 * sharing a file the order is therefore load, merge, save.
 */
#include "session_file.h"

#include "atomic_file.h"
#include "log.h"
#include "path_utils.h"
#include "settings_file.h"
#include "user_file.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace session_file {

namespace {

// One table serves both directions, so a shape added here can be written and read at once. The
// texts are part of the file format: after renaming one, files that hold the old text are refused.
constexpr std::array<std::pair<MarkerShape, const char*>, 6> MARKERS{{
    {MarkerShape::Circle, "circle"},
    {MarkerShape::Triangle, "triangle"},
    {MarkerShape::Rectangle, "rectangle"},
    {MarkerShape::Star, "star"},
    {MarkerShape::RotatedRectangle, "rotated_rectangle"},
    {MarkerShape::Pentagon, "pentagon"},
}};

// A shape missing from the table is written as a circle, so saving does not fail over a marker;
// marker_from is strict instead and throws.
const char* marker_text(MarkerShape m) {
  for (const auto& [shape, text] : MARKERS)
    if (shape == m) return text;
  return "circle";
}

MarkerShape marker_from(const std::string& t) {
  for (const auto& [shape, text] : MARKERS)
    if (t == text) return shape;
  throw SessionError("unknown marker shape: " + t);
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A member that is present but null is returned, not refused: callers for whom null has a meaning
// test for it themselves. The result refers into obj, which must outlive it.
const Json& member(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) throw SessionError(std::string("missing member: ") + name);
  return *it;
}

// Whole numbers pass too and are converted, so a latitude written as 35 reads as 35.0.
double finite_number(const Json& v, const char* name) {
  if (!v.is_number()) throw SessionError(std::string(name) + " must be a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw SessionError(std::string(name) + " must be finite");
  return d;
}

std::string text_of(const Json& v, const char* name) {
  if (!v.is_string()) throw SessionError(std::string(name) + " must be a string");
  return v.get<std::string>();
}

// Goes through UTF-16 so that names outside ASCII do not depend on the narrow encoding of the
// platform.
fs::path native(const QString& path) {
  return fs::path(path.toStdU16String());
}

}  // namespace

QString folder() {
  return cfg_temp_dir(QStringLiteral(".")) + QStringLiteral("/sessions");
}

// Links are resolved, so two routes to one folder give one session. A folder that does not exist
// has no canonical path; its cleaned absolute path stands in, with links left unresolved.
QString canonical_data_dir(const QString& data_dir) {
  const QFileInfo fi(data_dir);
  const QString canonical = fi.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : canonical;
}

// The name is 64 lower-case hex digits and ".json". remove_stale_temporaries matches exactly this
// form, so the two must change together.
QString path_for(const QString& sessions_folder, const QString& data_dir) {
  const QByteArray digest =
      QCryptographicHash::hash(canonical_data_dir(data_dir).toUtf8(), QCryptographicHash::Sha256).toHex();
  return sessions_folder + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".json");
}

// Every member is written, with null for an absent step or reference, because parse_text requires
// each of them to be present. Members keep the order of insertion and overrides follow the map's
// key order, so equal sessions give equal text.
QByteArray to_text(const Session& s) {
  Json j;
  j["version"] = FORMAT_VERSION;
  j["data_dir"] = s.data_dir.toStdString();
  Json model;
  model["kind"] = s.model.kind == SeriesModelKind::Seasonal ? "seasonal" : "linear";
  // The step as the day the user picked: the chart dates its points at local midnight.
  if (s.model.step_ms)
    model["step_date"] =
        QDateTime::fromMSecsSinceEpoch(qint64(*s.model.step_ms)).date().toString(Qt::ISODate).toStdString();
  else
    model["step_date"] = nullptr;
  j["model"] = model;
  j["reference"] = s.reference_id ? Json(s.reference_id->toStdString()) : Json(nullptr);
  Json locations = Json::array();
  for (const SessionLocation& l : s.locations) {
    Json o;
    o["lat"] = l.lat;
    o["lon"] = l.lon;
    o["name"] = l.name.toStdString();
    // The alpha is written only when it matters: opaque red becomes #ff0000, red with alpha 128
    // becomes #80ff0000.
    o["color"] = l.color.name(l.color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb).toStdString();
    o["marker"] = marker_text(l.marker_shape);
    o["visible"] = l.visible;
    locations.push_back(o);
  }
  j["locations"] = locations;
  Json overrides = Json::object();
  for (auto it = s.overrides.constBegin(); it != s.overrides.constEnd(); ++it)
    overrides[it.key().toStdString()] = it.value().to_dict();
  j["overrides"] = overrides;
  return QByteArray::fromStdString(j.dump(2, ' ', false));
}

Session parse_text(const QByteArray& text) {
  // Checked here as well as in load, since text may arrive without passing through a file.
  if (text.size() > MAX_BYTES) throw SessionError("the session file is larger than 4 MiB");
  Json j;
  try {
    // The session is three levels deep: anything far deeper is not ours, and is refused early.
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
      // The outermost object starts at depth 0, so sixteen nested levels pass and the seventeenth
      // is refused while parsing, before the rest is built.
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= 16)
        throw SessionError("the session file is nested too deeply");
      return true;
    };
    j = Json::parse(text.constBegin(), text.constEnd(), limit);
  } catch (const Json::exception& e) {
    throw SessionError(e.what());
  }
  if (!j.is_object()) throw SessionError("the session must be an object");
  try {
    const Json& version = member(j, "version");
    // The type is tested first: a version written with a decimal point is parsed as a
    // floating-point number and refused, even if its value is equal.
    if (!version.is_number_integer() || version.get<int>() != FORMAT_VERSION)
      throw SessionError("unknown session version");
    Session s;
    s.data_dir = q(text_of(member(j, "data_dir"), "data_dir"));

    const Json& model = member(j, "model");
    if (!model.is_object()) throw SessionError("model must be an object");
    const std::string kind = text_of(member(model, "kind"), "model kind");
    if (kind == "linear")
      s.model.kind = SeriesModelKind::Linear;
    else if (kind == "seasonal")
      s.model.kind = SeriesModelKind::Seasonal;
    else
      throw SessionError("unknown model kind: " + kind);
    if (const Json& step = member(model, "step_date"); !step.is_null()) {
      const QDate d = QDate::fromString(q(text_of(step, "step_date")), Qt::ISODate);
      if (!d.isValid()) throw SessionError("step_date must be a date");
      // Only the day survives a round trip: a step at 14:30 is written as its date and comes back
      // as the start of that day in local time.
      s.model.step_ms = double(d.startOfDay().toMSecsSinceEpoch());
    }

    // Whether the reference is among the locations is not checked here; merge drops one that is
    // not.
    if (const Json& ref = member(j, "reference"); !ref.is_null()) s.reference_id = q(text_of(ref, "reference"));

    const Json& locations = member(j, "locations");
    if (!locations.is_array()) throw SessionError("locations must be an array");
    // Tested before the loop, so an oversized list is refused without converting its entries.
    if (locations.size() > size_t(LocationModel::MAX_LOCATIONS))
      throw SessionError("more than " + std::to_string(LocationModel::MAX_LOCATIONS) + " locations");
    for (const Json& o : locations) {
      if (!o.is_object()) throw SessionError("a location must be an object");
      SessionLocation l;
      l.lat = finite_number(member(o, "lat"), "lat");
      l.lon = finite_number(member(o, "lon"), "lon");
      if (!LocationModel::coord_in_range(l.lat, l.lon)) throw SessionError("a location lies off the globe");
      l.name = q(text_of(member(o, "name"), "name"));
      l.color = QColor::fromString(q(text_of(member(o, "color"), "color")));
      if (!l.color.isValid()) throw SessionError("a location's colour is not a colour");
      l.marker_shape = marker_from(text_of(member(o, "marker"), "marker"));
      const Json& visible = member(o, "visible");
      if (!visible.is_boolean()) throw SessionError("visible must be true or false");
      l.visible = visible.get<bool>();
      s.locations.append(l);
    }

    const Json& overrides = member(j, "overrides");
    if (!overrides.is_object()) throw SessionError("overrides must be an object");
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      // The inner catch adds the key to the message, so the log tells which override was refused.
      try {
        s.overrides.insert(q(it.key()), SettingRowValues::from_dict(it.value()));
      } catch (const std::exception& e) {
        throw SessionError(std::string("override ") + it.key() + ": " + e.what());
      }
    }
    return s;
  } catch (const Json::exception& e) {
    throw SessionError(e.what());
  }
}

// Returns nothing for three cases: no file, a session of another folder, and a file that cannot be
// used. Only the last is moved aside, which keeps its content from being replaced by the next
// save.
std::optional<Session> load(const QString& path, const QString& data_dir) {
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present and goes on to be refused.
  // not_found is tested before ec because a missing file may set the error code too.
  const fs::file_status st = fs::symlink_status(native(path), ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  QString reason;
  try {
    if (ec) throw std::system_error(ec, "stat");
    // Never a FIFO, a device or a link, and never more than the limit: a huge file costs no memory.
    const user_file::Content file = user_file::read(path, MAX_BYTES, user_file::Links::Refuse);
    if (!file.ok()) throw SessionError("the session file is unreadable: " + file.reason.toStdString());
    Session s = parse_text(file.bytes);
    // Another folder whose digest is the same: not this one's session, and not broken either.
    if (canonical_data_dir(s.data_dir) != canonical_data_dir(data_dir)) return std::nullopt;
    return s;
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  // Failing to move the file is only logged: the caller still gets an empty result.
  try {
    const QString aside = move_aside_broken(path);
    MLOG_WARNING(QStringLiteral("セッションファイルを読み込めないため退避しました．path=%1 退避先=%2 理由=%3")
                     .arg(path, aside, reason));
  } catch (const std::exception& e) {
    MLOG_WARNING(QStringLiteral("セッションファイルを読み込めず，退避もできませんでした．path=%1 理由=%2 (%3)")
                     .arg(path, reason, QString::fromUtf8(e.what())));
  }
  return std::nullopt;
}

// Returns false with the reason in error, which may be null, when the folder cannot be created or
// the file cannot be opened, fully written or committed. The mode of a folder that already exists
// is left alone.
bool save(const Session& session, const QString& path, QString* error) {
  const QString dir = QFileInfo(path).absolutePath();
  if (!QFileInfo(dir).isDir()) {
    if (!QDir().mkpath(dir)) {
      if (error) *error = QStringLiteral("cannot create %1").arg(dir);
      return false;
    }
    // The sessions name the user's places: the folder is the user's alone.
    path_utils::make_private(dir);
  }
  const QByteArray text = to_text(session);
  AtomicFile f(path);
  if (!f.open() || f.write(text) != text.size() || !f.commit()) {
    if (error) *error = f.error_text();
    return false;
  }
  // A new file gets the process's usual mode; a replaced one keeps its own, so this holds from the
  // first write on.
  path_utils::make_private(path);
  return true;
}

namespace {

// Identity comes from the coordinates alone, so a renamed or recoloured location is still the same
// one to merge.
QString id_of(const SessionLocation& l) {
  return LocationId(l.lat, l.lon).text();
}

// The pointers refer into the given list, which must outlive the result and stay unmodified. Of
// repeated locations the last one is kept.
QHash<QString, const SessionLocation*> by_id(const QList<SessionLocation>& locations) {
  QHash<QString, const SessionLocation*> out;
  out.reserve(locations.size());
  for (const SessionLocation& l : locations) out.insert(id_of(l), &l);
  return out;
}

// The window's value when the window changed it, else the stored one.
template <class T>
const T& pick(const T& stored, const T& base, const T& mine) {
  // With base and mine linear and stored seasonal, the result is seasonal; once mine differs from
  // base it wins, whatever is stored. The reference is to one of the arguments, so a result picked
  // from temporaries must be copied within the same expression.
  return mine == base ? stored : mine;
}

// Absence becomes a value that pick can compare, which lets a deleted row count as a change.
template <class K, class V>
std::optional<V> value_of(const QMap<K, V>& map, const K& key) {
  const auto it = map.constFind(key);
  return it == map.constEnd() ? std::nullopt : std::optional<V>(*it);
}

}  // namespace

// A three-way merge in which this window's changes win and its unchanged parts yield to the file.
// Stored locations come first in their order, then those only this window has.
Session merge(const Session& stored, const Session& base, const Session& mine) {
  const auto base_by_id = by_id(base.locations);
  const auto mine_by_id = by_id(mine.locations);
  Session out;
  out.data_dir = mine.data_dir;
  QSet<QString> placed;
  for (const SessionLocation& l : stored.locations) {
    const QString id = id_of(l);
    if (placed.contains(id)) continue;  // a hand-edited file may repeat a location
    const SessionLocation* m = mine_by_id.value(id);
    const SessionLocation* b = base_by_id.value(id);
    if (!m && b) continue;  // removed in this window
    // Reached with m null only for a location another window added, which is kept. Otherwise this
    // window's entry is taken if it is new or edited here, else the stored one.
    out.locations.append(m && (!b || !(*m == *b)) ? *m : l);
    placed.insert(id);
  }
  for (const SessionLocation& l : mine.locations) {
    const QString id = id_of(l);
    if (placed.contains(id)) continue;
    // Unchanged here and gone from the file: another window removed it.
    if (const SessionLocation* b = base_by_id.value(id); b && *b == l) continue;
    // New here, or edited here while another window removed it: the edit outweighs the removal.
    out.locations.append(l);
    placed.insert(id);
  }
  out.reference_id = pick(stored.reference_id, base.reference_id, mine.reference_id);
  // Either side may have removed the location that the picked reference names.
  if (out.reference_id && !placed.contains(*out.reference_id)) out.reference_id.reset();
  out.model = pick(stored.model, base.model, mine.model);
  QStringList keys = stored.overrides.keys() + base.overrides.keys() + mine.overrides.keys();
  keys.removeDuplicates();
  for (const QString& key : std::as_const(keys)) {
    const std::optional<SettingRowValues> row =
        pick(value_of(stored.overrides, key), value_of(base.overrides, key), value_of(mine.overrides, key));
    // A row deleted in this window differs from its base and is picked as absent, so it is left
    // out even if the file still holds it.
    if (row) out.overrides.insert(key, *row);
  }
  return out;
}

// Deletes only files whose name maps to a session file name, so other files in the folder stay.
// With a minimum age of 60 seconds, one modified 45 seconds ago is kept, as is one dated in the
// future. A file that cannot be deleted is logged and not counted.
int remove_stale_temporaries(const QString& sessions_folder, const QDateTime& now, int min_age_seconds) {
  static const QRegularExpression session_name(QStringLiteral("^[0-9a-f]{64}\\.json$"));
  int removed = 0;
  const QFileInfoList found =
      QDir(sessions_folder)
          .entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
  for (const QFileInfo& fi : found) {
    if (fi.isSymLink() || !fi.isFile()) continue;
    const std::optional<QString> target = AtomicFile::temporary_target(fi.fileName());
    if (!target || !session_name.match(*target).hasMatch()) continue;
    // A younger one may be a write of this moment.
    if (fi.lastModified().secsTo(now) < min_age_seconds) continue;
    if (QFile::remove(fi.absoluteFilePath())) {
      ++removed;
      MLOG_INFO(QStringLiteral("書きかけのセッションの一時ファイルを削除しました．path=%1").arg(fi.absoluteFilePath()));
    } else {
      MLOG_WARNING(QStringLiteral("書きかけのセッションの一時ファイルを削除できませんでした．path=%1")
                       .arg(fi.absoluteFilePath()));
    }
  }
  return removed;
}

}  // namespace session_file
