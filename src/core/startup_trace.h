#pragma once

// The steps of the program's start, at DEBUG in the log (MIRELO_LOG_DEBUG=1), each with the
// milliseconds since the first mark and since the previous one: where a slow start spends its time.
namespace startup_trace {

// The first call starts the clock. Cheap when DEBUG records are not kept.
void mark(const char* step);

// The last mark: the first window is on screen. Also gives the wall-clock time in milliseconds
// since the epoch, which scripts/startup_time compares with the moment it started the program.
void first_window();

}  // namespace startup_trace
