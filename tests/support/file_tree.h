#pragma once

#include <QString>

// Copies every file below `from` to the same relative place below `to`, making folders as needed;
// false at the first file that cannot be copied.
bool copy_tree(const QString& from, const QString& to);

// A symbolic link at `link` to `target` (a file or a folder, which need not exist): QFile::link on
// POSIX; on Windows, where QFile::link makes a shell shortcut (.lnk) instead, a real symbolic link.
bool make_symlink(const QString& target, const QString& link);

// A second name `link` for the existing file `target` (a hard link).
bool make_hard_link(const QString& target, const QString& link);
