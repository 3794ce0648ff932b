/*
 * Writes a file through a temporary neighbour and renames it into place at commit. open() or
 * reserve() creates the temporary and records it in a process-wide registry; writes pass through a
 * buffer, and commit() flushes, syncs, closes, sets the mode and renames. The first failure is
 * kept in the object and turns the later commit into a removal of the temporary. The registry's
 * mutex also covers creating, renaming and removing, so that remove_all_temporaries() sees each
 * file either as still pending or as finished.
 */
#include "atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Large enough that an encoder's small chunks cost few system calls.
constexpr qsizetype BUFFER_BYTES = 256 * 1024;

// A temporary file is ".<name>.<suffix>", the suffix a random number below 2^24 in base 36.
constexpr quint32 SUFFIX_MASK = 0xffffff;

// The number is written in lower case without padding, at most five digits: 71 becomes "1z", so
// "a.csv" gives ".a.csv.1z". temporary_target() relies on this exact spelling.
QString temporary_name(const QString& target_name, quint32 number) {
  return QLatin1Char('.') + target_name + QLatin1Char('.') + QString::number(number, 36);
}

// One mutex guards all the other fields. It is not recursive, so code that holds it must not call
// injected() or _drop(), which lock it themselves.
struct Registry {
  std::mutex mutex;
  std::set<std::string> temporaries;  // native paths not yet committed or removed
  bool closed = false;                // the process is ending: no new temporary files
  AtomicFile::FaultHook hook;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The hook runs with the mutex held: it must not set another hook or open, commit or drop an
// AtomicFile, or it would deadlock.
int injected(AtomicFile::Step step) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.hook ? r.hook(step) : 0;
}

std::string native(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

QString system_text(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

#ifdef Q_OS_WIN
int sys_open_new(const std::string& path) {
  // _O_EXCL makes a taken name fail instead of opening that file, and _O_BINARY keeps newlines
  // from being translated.
  return ::_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
qint64 sys_write(int fd, const char* data, qint64 n) {
  // The count is capped at 2^30 because _write returns an int; _write_all sends the rest in
  // further rounds.
  return ::_write(fd, data, unsigned(std::min<qint64>(n, 1 << 30)));
}
int sys_sync(int fd) {
  return ::_commit(fd);
}
int sys_close(int fd) {
  return ::_close(fd);
}
int sys_unlink(const std::string& path) {
  return ::_unlink(path.c_str());
}
#else
int sys_open_new(const std::string& path) {
  // O_EXCL fails on any taken name, a symbolic link included. Mode 0600 keeps half-written data
  // private until commit() sets the final mode.
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
}
qint64 sys_write(int fd, const char* data, qint64 n) {
  return ::write(fd, data, std::size_t(n));
}
int sys_sync(int fd) {
  return ::fsync(fd);
}
int sys_close(int fd) {
  return ::close(fd);
}
int sys_unlink(const std::string& path) {
  return ::unlink(path.c_str());
}

// The mode a new file of this process gets: 0666 less the umask, read without changing it (setting
// it to read it back would race with other threads creating files).
mode_t new_file_mode() {
  // Worked out once per process, so a later change of the umask goes unnoticed. 022 stands in when
  // the status file or its Umask line is absent. A umask of 027 gives 0666 & ~027 = 0640.
  const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = mode_t(m);
          break;
        }
      }
      std::fclose(f);
    }
    return mode_t(0666 & ~mask);
  }();
  return mode;
}
#endif

// Renames without replacing: false with errno EEXIST when the name is taken.
bool rename_no_replace(const std::string& from, const std::string& to) {
#ifdef Q_OS_WIN
  const std::wstring f = QString::fromLocal8Bit(from.c_str()).toStdWString();
  const std::wstring t = QString::fromLocal8Bit(to.c_str()).toStdWString();
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  // commit() sets exists() from EEXIST, so both Windows codes for a taken name must map to it.
  errno = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EIO;
  return false;
#else
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two mean that the flag or the call is unsupported; any other error, EEXIST
  // included, is final and stays in errno for the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without the flag: a hard link fails on a taken name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
#endif
}

bool rename_replace(const std::string& from, const std::string& to) {
#ifdef Q_OS_WIN
  const std::wstring f = QString::fromLocal8Bit(from.c_str()).toStdWString();
  const std::wstring t = QString::fromLocal8Bit(to.c_str()).toStdWString();
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  errno = EACCES;
  return false;
#else
  return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

// The path is made absolute here, so a later change of the working directory does not move the
// target.
AtomicFile::AtomicFile(QString path, Replace replace) : _path(QFileInfo(path).absoluteFilePath()), _replace(replace) {}

// A successful commit leaves _tmp set, hence the test: the file now belongs to the target name and
// there is nothing to drop.
AtomicFile::~AtomicFile() {
  if (!_committed) _drop();
}

// Keeps the first failure only, since later ones tend to follow from it. A non-zero err gives the
// system's text and what is ignored. Returns false so that callers can fail in one statement.
bool AtomicFile::_fail(int err, const QString& what) {
  if (!_failed) {
    _failed = true;
    _error = err ? system_text(err) : what;
    setErrorString(_error);
  }
  return false;
}

bool AtomicFile::_create() {
  if (!_tmp.isEmpty()) return _fail(0, QStringLiteral("already open"));
  const QFileInfo target(_path);
  // A path that ends in a slash names a folder and has no file name.
  if (target.fileName().isEmpty()) return _fail(EISDIR, {});
  // Asked before the lock is taken, because injected() locks the same mutex.
  if (const int e = injected(Step::Create)) return _fail(e, {});
  Registry& r = registry();
  // Held from the test of closed to the insertion, so that remove_all_temporaries() cannot run
  // between the creation of a file and its registration.
  std::lock_guard lock(r.mutex);
  if (r.closed) return _fail(ECANCELED, {});
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString tmp = target.absolutePath() + QLatin1Char('/') +
                        temporary_name(target.fileName(), QRandomGenerator::global()->generate() & SUFFIX_MASK);
    const std::string n = native(tmp);
    const int fd = sys_open_new(n);
    if (fd >= 0) {
      _fd = fd;
      _tmp = tmp;
      r.temporaries.insert(n);
      return true;
    }
    // Only a name collision is worth another random number; a missing folder or a refused
    // permission would fail the same way each time.
    if (errno != EEXIST) return _fail(errno, {});
  }
  return _fail(EEXIST, {});
}

bool AtomicFile::open() {
  if (!_create()) return false;
  _buffer.reserve(BUFFER_BYTES);
  // Unbuffered, because _buffer already gathers the small writes. The qualified call goes to the
  // base class and not back into the override below.
  return QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

bool AtomicFile::open(OpenMode mode) {
  // ReadWrite contains the ReadOnly bit, so it is refused too.
  if (mode & QIODevice::ReadOnly) {
    setErrorString(QStringLiteral("AtomicFile is written only"));
    return false;
  }
  return open();
}

bool AtomicFile::reserve() {
  if (!_create()) return false;
  // The writer opens the file by name; this descriptor would only keep a second handle.
  sys_close(_fd);
  _fd = -1;
  return true;
}

// One system call may take only part of the data, so the loop goes on from where it stopped. A
// call interrupted by a signal is repeated; a count of zero is made an error, as it would
// otherwise loop for ever.
bool AtomicFile::_write_all(const char* p, qint64 left) {
  while (left > 0) {
    if (const int e = injected(Step::Write)) return _fail(e, {});
    const qint64 n = sys_write(_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return _fail(errno, {});
    }
    if (n == 0) return _fail(EIO, {});
    p += n;
    left -= n;
  }
  return true;
}

bool AtomicFile::_flush_buffer() {
  const bool ok = _write_all(_buffer.constData(), _buffer.size());
  _buffer.clear();
  return ok;
}

qint64 AtomicFile::writeData(const char* data, qint64 len) {
  // The descriptor is also -1 after reserve(), so a file reserved for a writer by name takes no
  // bytes through this device.
  if (_failed || _fd < 0) return -1;
  // Flushing before the new piece is handled keeps the bytes in order. With 200 KiB waiting and
  // 100 KiB arriving, the 200 go out and the 100 are buffered.
  if (_buffer.size() + len > BUFFER_BYTES && !_flush_buffer()) return -1;
  // Large pieces go straight out, without a copy.
  if (len >= BUFFER_BYTES) return _write_all(data, len) ? len : -1;
  _buffer.append(data, qsizetype(len));
  return len;
}

// A second call after success returns true and does nothing. The steps run in a fixed order, data
// on disk before the rename, so that the name does not come to point at a file whose contents
// could still be lost.
bool AtomicFile::commit() {
  if (_committed) return true;
  if (_tmp.isEmpty()) return _fail(EBADF, {});
  if (isOpen()) QIODevice::close();
  if (_fd >= 0) {
    // The result is not needed here: a failed flush has set _failed, which the following steps
    // test.
    if (!_failed) _flush_buffer();
    if (!_failed) {
      // EINVAL from the sync means that the file does not support syncing, and is not counted as a
      // failure.
      if (const int e = injected(Step::Sync))
        _fail(e, {});
      else if (sys_sync(_fd) != 0 && errno != EINVAL)
        _fail(errno, {});
    }
    const int e = injected(Step::Close);
    // Closed even after an earlier failure, so that the descriptor is not leaked. An error of
    // close counts as well, since some file systems report a failed write only then.
    const int rc = sys_close(_fd);
    _fd = -1;
    if (!_failed && e) _fail(e, {});
    if (!_failed && rc != 0) _fail(errno, {});
  } else if (!_failed) {
    // Written by name: its data reaches the disk before the name points at it.
#ifndef Q_OS_WIN
    const int fd = ::open(native(_tmp).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
#endif
  }
  if (_failed) {
    _drop();
    return false;
  }
  const std::string from = native(_tmp), to = native(_path);
#ifndef Q_OS_WIN
  // A replaced file keeps its mode; a new one gets the process's usual mode, not the private mode
  // of the temporary file.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link there counts as a new file and its target's
  // mode is not taken over. An existing 0640 file stays 0640. The mode is set before the rename,
  // so the target name does not appear with 0600.
  const mode_t mode = ::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_file_mode();
  ::chmod(from.c_str(), mode);
#endif
  // Must come before the lock below, which injected() would try to take again.
  if (const int e = injected(Step::Rename)) {
    _fail(e, {});
    _drop();
    return false;
  }
  Registry& r = registry();
  // Held over the rename and the erase: remove_all_temporaries() either came first, and the rename
  // finds no file, or comes later and no longer finds this entry.
  std::lock_guard lock(r.mutex);
  const bool renamed = _replace == Replace::Refuse ? rename_no_replace(from, to) : rename_replace(from, to);
  if (!renamed) {
    // Saved at once, because the calls that follow may overwrite errno.
    const int err = errno;
    if (err == EEXIST) _exists = true;
    _fail(err, {});
    // The clean-up is written out because _drop() would lock the mutex already held here. Clearing
    // _tmp leaves nothing for the destructor to do.
    sys_unlink(from);
    r.temporaries.erase(from);
    _tmp.clear();
    return false;
  }
  r.temporaries.erase(from);
  _committed = true;
  return true;
}

void AtomicFile::cancel() {
  _drop();
}

// Harmless to repeat: once _tmp is empty there is nothing left to remove. The descriptor is closed
// before the unlink because Windows does not delete a file that is still open this way. Must not
// be called with the registry locked.
void AtomicFile::_drop() {
  if (isOpen()) QIODevice::close();
  if (_fd >= 0) {
    sys_close(_fd);
    _fd = -1;
  }
  if (_tmp.isEmpty()) return;
  const std::string n = native(_tmp);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  sys_unlink(n);
  r.temporaries.erase(n);
  _tmp.clear();
}

int AtomicFile::remove_all_temporaries() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Stays set for the rest of the process; _create() then fails with ECANCELED.
  r.closed = true;
  int removed = 0;
  for (const std::string& n : r.temporaries)
    if (sys_unlink(n) == 0) ++removed;
  r.temporaries.clear();
  return removed;
}

// Undoes temporary_name(): the last dot splits off the suffix, so dots within the target survive
// and ".a.csv.1z" gives "a.csv".
std::optional<QString> AtomicFile::temporary_target(const QString& file_name) {
  if (!file_name.startsWith(QLatin1Char('.'))) return std::nullopt;
  const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
  // Position 0 means there is no second dot (".profile"), and 1 means an empty target ("..x").
  if (dot <= 1) return std::nullopt;
  const QString target = file_name.mid(1, dot - 1);
  bool ok = false;
  const quint32 number = file_name.mid(dot + 1).toUInt(&ok, 36);
  // Only the exact spelling that temporary_name gives: lower case, no sign, no leading zero.
  if (!ok || number > SUFFIX_MASK || temporary_name(target, number) != file_name) return std::nullopt;
  return target;
}

// An empty hook turns fault injection off.
void AtomicFile::set_fault_hook(FaultHook hook) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hook = std::move(hook);
}
