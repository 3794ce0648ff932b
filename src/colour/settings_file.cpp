#include "settings_file.h"

#include "log.h"
#include "path_utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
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

// The whole content of a regular file that is not a symbolic link.
QByteArray read_regular_file(const QString& path) {
  const fs::file_status st = fs::symlink_status(native(path));
  if (fs::is_symlink(st)) throw std::runtime_error("the settings file is a symbolic link");
  if (!fs::is_regular_file(st)) throw std::runtime_error("the settings file is not a regular file");
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
  const QByteArray data = f.readAll();
  if (f.error() != QFileDevice::NoError) throw std::runtime_error(f.errorString().toStdString());
  return data;
}

// Moves a broken file aside without replacing an earlier one of the same second.
void move_aside(const QString& path) {
  const QString base =
      path + QStringLiteral(".broken_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
  QString target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(native(target), ec)); ++n)
    target = base + QLatin1Char('_') + QString::number(n);
  fs::rename(native(path), native(target), ec);
  if (ec) throw std::system_error(ec, "rename to " + target.toStdString());
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

CommonSettings load_settings() {
  return load_settings(SETTINGS_PATH());
}

CommonSettings load_settings(const QString& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(native(path), ec);
  if (st.type() == fs::file_type::not_found) return default_settings();
  try {
    if (ec) throw std::system_error(ec, "stat");
    const QByteArray data = read_regular_file(path);
    // The parser rejects bytes that are not UTF-8 inside and outside strings.
    const auto json = nlohmann::ordered_json::parse(data.constBegin(), data.constEnd());
    return CommonSettings::from_dict(json).normalized();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("設定ファイルの読み込みに失敗しました．path=%1").arg(path), e);
  }
  try {
    move_aside(path);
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
  fs::create_directories(native(folder), ec);
  if (ec) throw std::system_error(ec, "create " + folder.toStdString());
  const QByteArray text = settings_file_text(settings);
  const QString tmp = path + QStringLiteral(".tmp");
  const std::string tmp_s = QFile::encodeName(tmp).toStdString();
#ifndef _WIN32
  // A left-over temporary file (or a link planted under its name) goes first; the new one is
  // created exclusively, so nothing is ever written through a link.
  if (::unlink(tmp_s.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + tmp_s);
  const int fd = ::open(tmp_s.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw_errno("create " + tmp_s);
  const char* p = text.constData();
  qsizetype left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write " + tmp_s);
    }
    p += n;
    left -= n;
  }
  // The data reaches the disk before the rename publishes it: a power cut leaves old or new.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "fsync " + tmp_s);
  }
  if (::close(fd) != 0) throw_errno("close " + tmp_s);
  const std::string target = QFile::encodeName(path).toStdString();
  // rename replaces the name itself: a link at the target is replaced, never followed.
  if (::rename(tmp_s.c_str(), target.c_str()) != 0) throw_errno("rename " + tmp_s + " to " + target);
  const std::string dir = QFile::encodeName(folder).toStdString();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#else
  QFile::remove(tmp);
  QFile f(tmp);
  if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly) || f.write(text) != text.size() || !f.flush())
    throw std::system_error(std::make_error_code(std::errc::io_error), f.errorString().toStdString());
  f.close();
  fs::rename(native(tmp), native(path), ec);
  if (ec) throw std::system_error(ec, "rename " + tmp_s);
#endif
}
