#include "log.h"
#include "log_debug.h"

#include "path_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <atomic>
#include <cstdio>

namespace mlog {
namespace {

constexpr int kBackups = 7;

struct State {
  QMutex mutex;
  QString dir;
  QFile file;
  QDate file_day;  // the local day the open file covers
  std::function<QDateTime()> clock;
  std::function<void(Level, const QString&)> observer;
  bool echo = true;
};

State& state() {
  static State s;
  return s;
}

std::atomic<bool>& debug_flag() {
  static std::atomic<bool> on{[] {
    const QByteArray v = qgetenv("MIRELO_LOG_DEBUG");
    return !v.isEmpty() && v != "0";
  }()};
  return on;
}

QDateTime now(State& s) {
  return s.clock ? s.clock() : QDateTime::currentDateTime();
}

QString log_path(const State& s) {
  return s.dir + QStringLiteral("/app.log");
}

// The log names the user's files and folders: it is readable by the user alone, from its creation.
void open_private(QFile& file) {
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, path_utils::PRIVATE_FILE)) {
    // The log cannot report its own failure; stderr is the one place left that a user may see.
    std::fprintf(stderr, "cannot open the log file %s: %s\n", qPrintable(file.fileName()),
                 qPrintable(file.errorString()));
    return;
  }
  path_utils::make_private(file.fileName());
}

void prune_backups(const State& s) {
  QDir d(s.dir);
  // Written with escapes: "??-" would otherwise read as a trigraph.
  QStringList dated = d.entryList({QStringLiteral("app.log.\?\?\?\?-\?\?-\?\?")}, QDir::Files, QDir::Name);
  while (dated.size() > kBackups) d.remove(dated.takeFirst());
}

// The day an existing app.log covers is the day of its last change; that way a program started
// the morning after yesterday's run still moves yesterday's records aside.
QDate day_of_existing(const QString& path, const QDate& today) {
  const QFileInfo fi(path);
  if (!fi.exists() || fi.size() == 0) return today;
  return fi.lastModified().date();
}

void rotate_if_needed(State& s, const QDate& today) {
  // A clock put back must not shuffle the files; and an empty file has no day worth keeping.
  if (!s.file.isOpen() || today <= s.file_day) return;
  if (s.file.size() == 0) {
    s.file_day = today;
    return;
  }
  s.file.close();
  const QString backup = log_path(s) + QLatin1Char('.') + s.file_day.toString(QStringLiteral("yyyy-MM-dd"));
  QFile::remove(backup);
  QFile::rename(log_path(s), backup);
  prune_backups(s);
  s.file.setFileName(log_path(s));
  open_private(s.file);
  s.file_day = today;
}

const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

// A record of `level`, or of DEBUG when it is null (DEBUG records reach no observer).
void emit_record(State& s, const Level* level, const char* source_file, int line, const QString& message) {
  const QDateTime t = now(s);
  const QString body =
      QStringLiteral("%1 %2:%3 %4")
          .arg(QLatin1String(level ? level_name(*level) : "DEBUG"), QString::fromUtf8(base_name(source_file)))
          .arg(line)
          .arg(message);
  if (!s.dir.isEmpty()) {
    rotate_if_needed(s, t.date());
    if (s.file.isOpen()) {
      const QString stamp = t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
      s.file.write((stamp + QLatin1Char(' ') + body + QLatin1Char('\n')).toLocal8Bit());
      s.file.flush();
    }
  }
  if (s.echo) {
    const QByteArray bare = (message + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bare.constData(), 1, size_t(bare.size()), stdout);
    std::fflush(stdout);
  }
  if (s.observer && level) s.observer(*level, body);
}

// A message as one line of the file: control characters become visible escapes, except one
// line feed at the very end, which leaves the empty line some records are meant to be followed by.
QString one_line(const QString& message) {
  if (message.endsWith(QLatin1Char('\n'))) return escape_controls(message.chopped(1)) + QLatin1Char('\n');
  return escape_controls(message);
}

}  // namespace

QString escape_controls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // C0, DEL, C1 and the Unicode line and paragraph separators: anything a reader may take as
    // the end of a line or that a terminal may act upon.
    const bool control = u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
    if (!control) {
      out += c;
    } else if (u == '\n') {
      out += QLatin1String("\\n");
    } else if (u == '\r') {
      out += QLatin1String("\\r");
    } else if (u == '\t') {
      out += QLatin1String("\\t");
    } else if (u <= 0xff) {
      out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

bool debug_enabled() {
  return debug_flag().load(std::memory_order_relaxed);
}

void set_debug(bool on) {
  debug_flag() = on;
}

void write_debug(const char* source_file, int line, const QString& message) {
  if (!debug_enabled()) return;
  State& s = state();
  QMutexLocker lock(&s.mutex);
  emit_record(s, nullptr, source_file, line, one_line(message));
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void open(const QString& dir) {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  if (s.file.isOpen()) s.file.close();
  s.dir = QDir::cleanPath(dir);
  QDir().mkpath(s.dir);
  const QDate today = now(s).date();
  s.file.setFileName(log_path(s));
  s.file_day = day_of_existing(log_path(s), today);
  open_private(s.file);
  rotate_if_needed(s, today);
}

void close() {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  s.file.close();
  s.dir.clear();
}

QString file_path() {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  return s.dir.isEmpty() ? QString() : log_path(s);
}

void write(Level level, const char* source_file, int line, const QString& message) {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  emit_record(s, &level, source_file, line, one_line(message));
}

void write_exception(Level level, const char* source_file, int line, const QString& message, const std::exception& e) {
  // The trace is the one line that legitimately follows a record.
  const QString text =
      escape_controls(message) + QStringLiteral("\nTraceback: ") + escape_controls(QString::fromLocal8Bit(e.what()));
  State& s = state();
  QMutexLocker lock(&s.mutex);
  emit_record(s, &level, source_file, line, text);
}

void set_clock(std::function<QDateTime()> clock) {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  s.clock = std::move(clock);
}

void set_observer(std::function<void(Level, const QString&)> observer) {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  s.observer = std::move(observer);
}

void set_echo(bool echo) {
  State& s = state();
  QMutexLocker lock(&s.mutex);
  s.echo = echo;
}

}  // namespace mlog
