#pragma once

#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>

// The one application log: app.log in the per-user base folder, rotated after local midnight
// with seven dated backups, and a bare copy of every message on standard output.
namespace mlog {

enum class Level { Info = 20, Warning = 30, Error = 40 };

const char* level_name(Level level);

// Opens (appends to) <dir>/app.log. Until opened, records go to standard output only.
void open(const QString& dir);
void close();
QString file_path();

// Control characters of outside text (paths, server answers, exception texts) written visibly as
// \n, \r, \t, \xHH or \uHHHH, so that no text can break a record into lines of its own.
QString escape_controls(const QString& text);

// A message is written as one record on one line (a single line feed at its end adds an empty line).
void write(Level level, const char* source_file, int line, const QString& message);
// A record followed by the exception's description on the next line, as a trace.
void write_exception(Level level, const char* source_file, int line, const QString& message, const std::exception& e);

// Injectable clock for rotation tests; an empty function restores the system clock.
void set_clock(std::function<QDateTime()> clock);
// Observer of formatted records (without the time stamp), for tests.
void set_observer(std::function<void(Level, const QString& record)> observer);

// Whether records are copied to standard output (on by default). A command-line tool whose standard
// output is its own report turns the copy off.
void set_echo(bool echo);

}  // namespace mlog

#define MLOG_INFO(msg) ::mlog::write(::mlog::Level::Info, __FILE__, __LINE__, (msg))
#define MLOG_WARNING(msg) ::mlog::write(::mlog::Level::Warning, __FILE__, __LINE__, (msg))
#define MLOG_ERROR(msg) ::mlog::write(::mlog::Level::Error, __FILE__, __LINE__, (msg))
#define MLOG_EXCEPTION(msg, e) ::mlog::write_exception(::mlog::Level::Error, __FILE__, __LINE__, (msg), (e))
// One step of a GUI handler: a failure inside it is logged as "Unexpected exception" with its
// trace and the handler goes on with its next step.
#define MLOG_STEP(...)                                                         \
  do {                                                                         \
    try {                                                                      \
      __VA_ARGS__;                                                             \
    } catch (const std::exception& mlog_step_error) {                          \
      MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), mlog_step_error); \
    }                                                                          \
  } while (false)
