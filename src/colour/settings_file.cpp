#include "settings_file.h"

#include "file_identity.h"
#include "log.h"
#include "path_utils.h"
#include "settings_error.h"
#include "user_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

QString settings_path() {
  return cfg_temp_dir(SETTINGS_DIR) + QLatin1Char('/') + SETTINGS_FILENAME;
}

const QString& SETTINGS_PATH() {
  static const QString path = settings_path();
  return path;
}

QByteArray settings_file_text(const CommonSettings& settings) {
  const std::string text = settings.to_dict().dump(2, ' ', false);
  return QByteArray::fromStdString(text);
}

namespace {

fs::path native(const QString& path) {
  return fs::path(path.toStdU16String());
}

// The file is a shallow object of a few hundred bytes: anything far larger, or nested far deeper, is
// not a settings file, and is refused before the parser spends time and memory on it.
constexpr qint64 MAX_BYTES = 1024 * 1024;
constexpr int MAX_DEPTH = 64;

// Whether the name itself is a link (MinGW's std::filesystem sees no links on Windows).
bool is_link(const QString& path, const fs::file_status& st) {
#ifdef _WIN32
  Q_UNUSED(st);
  return is_symbolic_link(path);
#else
  Q_UNUSED(path);
  return fs::is_symlink(st);
#endif
}

// The whole content of a regular file that is not a symbolic link, at most MAX_BYTES.
QByteArray read_regular_file(const QString& path) {
  const user_file::Content file = user_file::read(path, MAX_BYTES, user_file::Links::Refuse);
  if (file.outcome == user_file::Outcome::TooLarge)
    throw SettingsError(QStringLiteral("the settings file is larger than 1 MiB"));
  if (!file.ok()) throw std::runtime_error("cannot read the settings file: " + file.reason.toStdString());
  return file.bytes;
}

nlohmann::ordered_json parse_shallow(const QByteArray& data) {
  // The callback sees the depth of each value as it starts; throwing stops the parse there.
  const nlohmann::ordered_json::parser_callback_t limit_depth =
      [](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
             event == nlohmann::ordered_json::parse_event_t::array_start) &&
            depth >= MAX_DEPTH)
          throw SettingsError(QStringLiteral("the settings file is nested deeper than 64 levels"));
        return true;
      };
  return nlohmann::ordered_json::parse(data.constBegin(), data.constEnd(), limit_depth);
}

#ifndef _WIN32
// A moved-aside file keeps the user's settings: it is the user's alone, like the file it was. A
// symbolic link is left as it is (changing its mode would change its target's).
void make_private_no_follow(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) ::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600);
  ::close(fd);
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
#endif

}  // namespace

QString move_aside_broken(const QString& path) {
  const QString base =
      path + QStringLiteral(".broken_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
  QString target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(native(target), ec)); ++n)
    target = base + QLatin1Char('_') + QString::number(n);
  fs::rename(native(path), native(target), ec);
  if (ec) throw std::system_error(ec, "rename to " + target.toStdString());
#ifndef _WIN32
  make_private_no_follow(target);
#endif
  return target;
}

CommonSettings parse_settings_text(const QByteArray& data) {
  if (data.size() > MAX_BYTES) throw SettingsError(QStringLiteral("the settings file is larger than 1 MiB"));
  nlohmann::ordered_json json;
  try {
    // The parser rejects bytes that are not UTF-8 inside and outside strings.
    json = parse_shallow(data);
  } catch (const nlohmann::ordered_json::exception& e) {
    // Not JSON, or a number beyond double (1e400): a broken file like any other.
    throw SettingsError(QString::fromUtf8(e.what()));
  }
  return CommonSettings::from_dict(json).normalized();
}

CommonSettings load_settings() {
  return load_settings(SETTINGS_PATH());
}

CommonSettings load_settings(const QString& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(native(path), ec);
  if (st.type() == fs::file_type::not_found && !is_link(path, st)) return default_settings();
  try {
    if (ec) throw std::system_error(ec, "stat");
    return parse_settings_text(read_regular_file(path));
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("設定ファイルの読み込みに失敗しました．path=%1").arg(path), e);
  }
  try {
    move_aside_broken(path);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("破損設定ファイルの退避に失敗しました．path=%1").arg(path), e);
  }
  return default_settings();
}

void save_settings(const CommonSettings& settings) {
  save_settings(settings, SETTINGS_PATH());
}

void save_settings(const CommonSettings& settings, const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  std::error_code ec;
  const bool created = fs::create_directories(native(folder), ec);
  if (ec) throw std::system_error(ec, "create " + folder.toStdString());
  // The folder holds the user's settings: the user's alone when this save makes it.
  if (created) path_utils::make_private(folder);
  const QByteArray text = settings_file_text(settings);
  const QString tmp = path + QStringLiteral(".tmp");
  const std::string tmp_s = QFile::encodeName(tmp).toStdString();
#ifndef _WIN32
  // A left-over temporary file (or a link planted under its name) goes first; the new one is
  // created exclusively, so nothing is ever written through a link.
  if (::unlink(tmp_s.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + tmp_s);
  const int fd = ::open(tmp_s.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno("create " + tmp_s);
  // Any failure from here on leaves the old file as it was and no temporary file behind, and
  // reports the system's reason.
  const auto fail = [&](const std::string& what, bool close_fd) {
    const int err = errno;
    if (close_fd) ::close(fd);
    ::unlink(tmp_s.c_str());
    throw std::system_error(err, std::generic_category(), what);
  };
  const char* p = text.constData();
  qsizetype left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + tmp_s, true);
    }
    p += n;
    left -= n;
  }
  // The data reaches the disk before the rename publishes it: a power cut leaves old or new.
  if (::fsync(fd) != 0) fail("fsync " + tmp_s, true);
  if (::close(fd) != 0) fail("close " + tmp_s, false);
  const std::string target = QFile::encodeName(path).toStdString();
  // rename replaces the name itself: a link at the target is replaced, never followed.
  if (::rename(tmp_s.c_str(), target.c_str()) != 0) fail("rename " + tmp_s + " to " + target, false);
  const std::string dir = QFile::encodeName(folder).toStdString();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#else
  QFile::remove(tmp);
  QFile f(tmp);
  if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly) || f.write(text) != text.size() || !f.flush()) {
    const std::string reason = f.errorString().toStdString();
    f.close();
    QFile::remove(tmp);
    throw std::system_error(std::make_error_code(std::errc::io_error), reason);
  }
  f.close();
  fs::rename(native(tmp), native(path), ec);
  if (ec) {
    QFile::remove(tmp);
    throw std::system_error(ec, "rename " + tmp_s);
  }
#endif
}
