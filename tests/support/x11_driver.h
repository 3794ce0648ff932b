#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

// Drives the real program's windows on the test's X display through xdotool, for end-to-end tests.
namespace x11 {

// Runs a tool to its end (killed after the time-out) and returns its trimmed standard output.
QString run_tool(const QString& program, const QStringList& args, int timeout_ms = 20000);
// Ids of the visible windows whose title matches the regular expression.
QStringList windows(const QString& title_regex);
// The first such window once it shows, or an empty id after the time-out.
QString wait_window(const QString& title_regex, int timeout_ms = 30000);
// True once no visible window matches any more.
bool wait_window_gone(const QString& title_regex, int timeout_ms = 10000);
QRect window_geometry(const QString& id);
// Gives the window the keyboard focus, then types the keys (xdotool key names) one by one.
void keys(const QString& window, const QStringList& keys);
// Installs the build tree into `prefix`; the installed program's path, or empty on failure
// (then `output` tells why).
QString install_program(const QString& cmake, const QString& build_dir, const QString& prefix, QString* output);

QString read_text(const QString& path);

}  // namespace x11
