#pragma once

#include "common_settings.h"

#include <QString>

inline const QString SETTINGS_DIR = QStringLiteral("settings");
inline const QString SETTINGS_FILENAME = QStringLiteral("common_settings.json");

// <per-user settings folder>/common_settings.json (resolving the folder creates it from the
// shipped resources when it is missing).
QString settings_path();
// settings_path(), resolved once on first use.
const QString& SETTINGS_PATH();

// The file's text for these settings: members in field order, two-blank indentation, UTF-8 as it
// is, no line feed after the last brace.
// Moves a broken per-user file aside as "<name>.broken_<yyyyMMdd_HHmmss>[_n]" by renaming it, so
// its bytes stay as they were and an earlier one of the same second is never replaced; the moved
// file is made the user's alone (a symbolic link is left as it is). Returns the new name; throws
// std::system_error when the rename fails.
QString move_aside_broken(const QString& path);

QByteArray settings_file_text(const CommonSettings& settings);

// The normalised settings that the text of a settings file gives. Throws SettingsError for a text
// over 1 MiB or nested deeper than 64 levels (found before the parser works through it), one that
// is not UTF-8 JSON, and one failing validation.
CommonSettings parse_settings_text(const QByteArray& text);

// The normalised settings of the file; the defaults when it is missing. Never fails: a file that
// cannot be read (not a regular file, a symbolic link, not UTF-8 JSON, failing validation) is
// logged and moved aside as <name>.broken_YYYYMMDD_HHMMSS, and the defaults are returned.
CommonSettings load_settings();
CommonSettings load_settings(const QString& path);

// Writes the settings as they are (no normalisation) through <name>.tmp and one replacing rename,
// the data synced to disk before the rename. Throws std::system_error with the file system's error.
// Never writes through a symbolic link.
void save_settings(const CommonSettings& settings);
void save_settings(const CommonSettings& settings, const QString& path);
