#include "process_lock.h"

#include "log.h"
#include "path_utils.h"
#include "user_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

#ifdef Q_OS_WIN
std::vector<qint64> list_pids() {
  std::vector<qint64> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e;
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) out.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return out;
}

// Returns nothing when the process has gone or access is denied.
std::optional<double> creation_time(qint64 pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!h) return std::nullopt;
  FILETIME c, x, k, u;
  const BOOL ok = GetProcessTimes(h, &c, &x, &k, &u);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  const quint64 t = (quint64(c.dwHighDateTime) << 32) | c.dwLowDateTime;
  // FILETIME counts 100 ns since 1601-01-01.
  return double(t) / 1e7 - 11644473600.0;
}
#else
std::vector<qint64> list_pids() {
  std::vector<qint64> out;
  const auto names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& n : names) {
    bool ok = false;
    const qint64 pid = n.toLongLong(&ok);
    if (ok) out.push_back(pid);
  }
  return out;
}

double boot_time() {
  static const double bt = [] {
    QFile f(QStringLiteral("/proc/stat"));
    if (f.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("btime ")) return line.mid(6).trimmed().toDouble();
    }
    throw std::runtime_error("boot time not readable from /proc/stat");
  }();
  return bt;
}

// Start time since boot (field 22 of /proc/<pid>/stat, in clock ticks) plus the boot time, as the
// usual process utilities compute it. Nothing when the process has gone or cannot be read.
std::optional<double> creation_time(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray s = f.readAll();
  if (s.isEmpty()) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
  const int close = s.lastIndexOf(')');
  if (close < 0) throw std::runtime_error("malformed stat line");
  const QList<QByteArray> fields = s.mid(close + 2).split(' ');
  // fields[0] is field 3 (state); the start time is field 22.
  if (fields.size() < 20) throw std::runtime_error("short stat line");
  bool ok = false;
  const double ticks = fields.at(19).toDouble(&ok);
  if (!ok) throw std::runtime_error("bad start time");
  static const double hz = double(sysconf(_SC_CLK_TCK));
  return boot_time() + ticks / hz;
}
#endif

}  // namespace

ProcessIdentity find_process(std::optional<qint64> pid, std::optional<double> ctime) {
  const std::vector<qint64> pids = pid ? std::vector<qint64>{*pid} : list_pids();
  for (qint64 p : pids) {
    try {
      const std::optional<double> ct = creation_time(p);
      if (!ct) {
        MLOG_INFO(QStringLiteral("process is deleted already"));
        continue;
      }
      if (pid && p != *pid) continue;
      if (ctime && *ct != *ctime) continue;
      return ProcessIdentity{p, *ct};
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(QStringLiteral("process iterator error"), e);
    }
  }
  return ProcessIdentity{};
}

QString shortest_double(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return QString::fromLatin1(buf, int(r.ptr - buf));
}

LockContent parse_lock(const QByteArray& text) {
  LockContent c;
  const QList<QByteArray> lines = text.split('\n');
  const QByteArray first = lines.value(0).trimmed();
  const QByteArray second = lines.value(1).trimmed();
  bool ok = false;
  const qint64 pid = first.toLongLong(&ok);
  if (!ok) return c;
  c.pid = pid;
  if (!second.isEmpty()) {
    double d = 0;
    const auto r = std::from_chars(second.constData(), second.constData() + second.size(), d);
    if (r.ec != std::errc() || r.ptr != second.constData() + second.size()) {
      c.pid.reset();
      return c;
    }
    c.ctime = d;
  }
  c.valid = true;
  return c;
}

LockContent read_lock(const QString& path) {
  // Two short lines: anything larger, or anything but a regular file (a FIFO would block the
  // start), is no lock we wrote and names no live instance. The next write replaces it.
  const user_file::Content file = user_file::read(path, MAX_LOCK_BYTES);
  if (file.outcome == user_file::Outcome::Missing) return LockContent{};
  if (!file.ok()) {
    MLOG_WARNING(QStringLiteral("single-instance lock ignored (%1): %2").arg(file.reason, path));
    return LockContent{};
  }
  return parse_lock(file.bytes);
}

QByteArray lock_text(qint64 pid, std::optional<double> ctime) {
  const QString text =
      QString::number(pid) + QLatin1Char('\n') + (ctime ? shortest_double(*ctime) : QString()) + QLatin1Char('\n');
  return text.toLatin1();
}

bool write_lock(const QString& path, qint64 pid, std::optional<double> ctime) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // Private to the user like every file of the per-user folder (the new file takes this mode).
  f.setPermissions(path_utils::PRIVATE_FILE);
  f.write(lock_text(pid, ctime));
  return f.commit();
}

InstanceLock::InstanceLock(QString path) : _path(std::move(path)) {}

#ifdef Q_OS_WIN

InstanceLock::~InstanceLock() {
  // Closing the handle drops its lock.
  if (_handle) CloseHandle(HANDLE(_handle));
}

bool InstanceLock::held() const {
  return _handle != nullptr;
}

namespace {
// The locked byte lies far beyond the text, so that readers of the text are never refused.
constexpr DWORD LOCK_OFFSET_HIGH = 1;
}  // namespace

InstanceLock::State InstanceLock::take() {
  if (_handle) return State::Held;
  const std::wstring native = QDir::toNativeSeparators(_path).toStdWString();
  // Others may read, write and delete the file: only the lock arbitrates, never a sharing mode.
  HANDLE h =
      CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return State::Unavailable;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return State::Unavailable;
  }
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? State::HeldElsewhere : State::Unavailable;
  }
  _handle = h;
  return State::Held;
}

bool InstanceLock::write(qint64 pid, std::optional<double> ctime) {
  if (!_handle) return false;
  HANDLE h = HANDLE(_handle);
  const QByteArray text = lock_text(pid, ctime);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return false;
  DWORD written = 0;
  return WriteFile(h, text.constData(), DWORD(text.size()), &written, nullptr) && written == DWORD(text.size());
}

#else

InstanceLock::~InstanceLock() {
  // Closing the descriptor drops its lock.
  if (_fd >= 0) ::close(_fd);
}

bool InstanceLock::held() const {
  return _fd >= 0;
}

InstanceLock::State InstanceLock::take() {
  if (_fd >= 0) return State::Held;
  // Not inherited by the processes the program starts (a child would keep the lock past us); no
  // link followed; a FIFO in its place does not hold up the start.
  const int fd =
      ::open(QFile::encodeName(_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return State::Unavailable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return State::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
  }
  _fd = fd;
  return State::Held;
}

bool InstanceLock::write(qint64 pid, std::optional<double> ctime) {
  if (_fd < 0) return false;
  const QByteArray text = lock_text(pid, ctime);
  // Private to the user like every file of the per-user folder, whatever mode an older file had.
  if (::fchmod(_fd, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(_fd, 0) != 0) return false;
  return ::pwrite(_fd, text.constData(), size_t(text.size()), 0) == text.size();
}

#endif
