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
bool write_lock(const QString& path, qint64 pid, std::optional<double> ctime);
