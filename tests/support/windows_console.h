#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QProcess;

// Console control events for the tests of a Windows program's Ctrl-C handling, kept here so that
// no test file includes <windows.h> (its macros, DEFAULT_PALETTE among them, clash with the
// program's names in a unity build). Outside Windows every call does nothing (and fails).
namespace windows_console {

// The process starts with a console of its own (its standard streams stay QProcess's pipes), to
// which send_ctrl_c can attach.
void start_with_own_console(QProcess* p);
// Presses Ctrl-C in the console of `pid`, as a user at that console would; an empty text on
// success, else the reason. This process ignores Ctrl-C from then on.
QString send_ctrl_c(qint64 pid);

}  // namespace windows_console

// The user's Internet Settings (what WinHTTP reports to a program): sets the automatic
// configuration script to `url`, or to none when empty, and returns the earlier setting (nothing
// when there was none) for restore_internet_settings. Does nothing outside Windows.
std::optional<QByteArray> set_internet_autoconfig_url(const QString& url);
void restore_internet_settings(const std::optional<QByteArray>& earlier);

// Code page 932 bytes of `text` by the system's converter; empty outside Windows.
QByteArray windows_cp932_bytes(const QString& text);
