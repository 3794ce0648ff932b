#pragma once

#include <QString>

// DEBUG records of the application log (see log.h): kept only when the environment variable
// MIRELO_LOG_DEBUG is set to a non-empty value other than 0 (read at the first use), else dropped.
// They reach the file and standard output like any record, but no observer.
namespace mlog {

bool debug_enabled();
void set_debug(bool on);
void write_debug(const char* source_file, int line, const QString& message);

}  // namespace mlog

// The message is built only when DEBUG records are kept.
#define MLOG_DEBUG(msg)                                                          \
  do {                                                                           \
    if (::mlog::debug_enabled()) ::mlog::write_debug(__FILE__, __LINE__, (msg)); \
  } while (false)
