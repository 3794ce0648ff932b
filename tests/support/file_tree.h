#pragma once

#include <QString>
#include <QTest>

// Copies every file below `from` to the same relative place below `to`, making folders as needed;
// false at the first file that cannot be copied.
bool copy_tree(const QString& from, const QString& to);

// A symbolic link at `link` to `target` (a file or a folder, which need not exist): QFile::link on
// POSIX; on Windows, where QFile::link makes a shell shortcut (.lnk) instead, a real symbolic link.
// False when none was made (Wine's CreateSymbolicLinkW reports success and makes nothing).
bool make_symlink(const QString& target, const QString& link);

// In a test: the link is made, or on Windows, where a system may refuse (no developer mode) or
// not have them (Wine), the test (or row) is skipped and says why.
#ifdef _WIN32
#define SYMLINK_OR_SKIP(target, link)                                                             \
  do {                                                                                            \
    if (!make_symlink(target, link))                                                              \
      QSKIP("this system makes no symbolic links (Wine has none; Windows needs developer mode)"); \
  } while (false)
#else
#define SYMLINK_OR_SKIP(target, link) QVERIFY(make_symlink(target, link))
#endif

// A second name `link` for the existing file `target` (a hard link).
bool make_hard_link(const QString& target, const QString& link);
