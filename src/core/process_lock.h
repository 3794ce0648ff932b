#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

// Process id and creation time (seconds since the epoch) as the platform's process listing gives them.
struct ProcessIdentity {
  std::optional<qint64> pid;
  std::optional<double> ctime;
  bool found() const { return pid.has_value(); }
};

// The first running process whose id equals `pid` (when given) and whose creation time equals
// `ctime` exactly (when given); an empty identity if there is none.
ProcessIdentity find_process(std::optional<qint64> pid, std::optional<double> ctime);

// Shortest decimal text that reads back to the identical double.
QString shortest_double(double value);

// The single-instance lock file: two lines, process id and creation time.
struct LockContent {
  std::optional<qint64> pid;
  std::optional<double> ctime;
  bool valid = false;  // false: lines that are not numbers (treated as stale)
};
// The lock's text; lines that are not numbers give an invalid content, never a failure.
LockContent parse_lock(const QByteArray& text);
inline constexpr qint64 MAX_LOCK_BYTES = 512;
LockContent read_lock(const QString& path);
// The lock's two lines for this process id and creation time.
QByteArray lock_text(qint64 pid, std::optional<double> ctime);
bool write_lock(const QString& path, qint64 pid, std::optional<double> ctime);

// The arbiter between starts: an exclusive lock that the operating system keeps on the lock file
// while this object lives, and drops by itself when the process ends, however it ends. Taking it
// is one step of the system, so of two starts at the same moment exactly one holds it; reading
// the lock's text first and writing it after, as each start did alone, let both pass. The file's
// text stays the two lines above, rewritten in place (a replaced file would carry no lock).
class InstanceLock {
 public:
  enum class State {
    Held,           // this process holds the lock
    HeldElsewhere,  // another process holds it
    Unavailable,    // no lock can be taken on this file (not a regular file, no access...)
  };
  explicit InstanceLock(QString path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Tries once, without waiting; the file is made (mode 0600) if it is missing.
  State take();
  bool held() const;
  // Rewrites the text while the lock is held; false when it is not held or cannot be written.
  bool write(qint64 pid, std::optional<double> ctime);
  const QString& path() const { return _path; }

 private:
  QString _path;
#ifdef Q_OS_WIN
  void* _handle = nullptr;
#else
  int _fd = -1;
#endif
};
