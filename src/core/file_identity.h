#pragma once

#include <QString>

#include <compare>
#include <optional>

// What tells one file (or folder) from another whatever name reaches it: two names of one file
// (hard links, symbolic links, other spellings) give equal identities. The device and inode on
// POSIX; the volume serial number and file index on Windows, where the standard library's
// std::filesystem reports neither.
struct FileIdentity {
  unsigned long long volume = 0, index = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of what `path` names: with `follow_links` the file a symbolic link leads to,
// otherwise the link itself. Nothing when it does not exist or cannot be reached.
std::optional<FileIdentity> file_identity(const QString& path, bool follow_links = true);

// Whether `path` itself is a symbolic link (on Windows also a junction or another name surrogate),
// dangling or not. MinGW's std::filesystem sees no links on Windows.
bool is_symbolic_link(const QString& path);
