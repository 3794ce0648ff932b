#pragma once

#include <QString>

// Copies every file below `from` to the same relative place below `to`, making folders as needed;
// false at the first file that cannot be copied.
bool copy_tree(const QString& from, const QString& to);
