#pragma once

#include <QFileDevice>
#include <QString>

// Folders of the program. The resource base holds the shipped read-only files; the per-user base
// holds what changes at run time. A development run (started from the build tree) uses the
// resource base in place for both.
QString const_rc_path(const QString& relpath);
QString cfg_temp_dir(const QString& dirname);

namespace path_utils {

// Resolved once from the executable's location and the environment, unless a test sets them.
QString resource_base();
QString user_base();
bool is_installed_build();

// Modes of what the program keeps for one user (the per-user base, its copied folders, the log and
// the lock): the user's alone.
inline constexpr QFileDevice::Permissions PRIVATE_DIR{QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                      QFileDevice::WriteUser | QFileDevice::ExeUser};
inline constexpr QFileDevice::Permissions PRIVATE_FILE{QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ReadUser | QFileDevice::WriteUser};
// Sets a folder to PRIVATE_DIR or a file to PRIVATE_FILE (0700 / 0600); true when it has that mode.
// Nothing to do on Windows, where the per-user folder is private already.
bool make_private(const QString& path);

// Test seam: pins both folders (an empty user base means "same as the resource base").
void set_bases(const QString& resource_base, const QString& user_base);
// Forget pinned or resolved folders so that the next call resolves them again.
void reset_bases();

}  // namespace path_utils
