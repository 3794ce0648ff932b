#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The product kinds, told apart by their file names. The order is the order of the file dialog's
// filter list.
enum class FileFilter { DIF, UNW, TS, AR, DR, QE, QU, OTHER_TIF };

namespace file_filter {

// All eight kinds in their declared order.
const QList<FileFilter>& all();

// Display label (Japanese, shown unchanged).
QString label(FileFilter f);
// Name patterns of the kind (one each).
QStringList patterns(FileFilter f);
// "label (pattern ...)": the text the file dialog shows and reports back as the selected filter.
QString qt_name_filter(FileFilter f);
// Exact length of a valid file name of the kind, or -1 when the kind has no length rule.
int pathlen(FileFilter f);
// Short member name ("DIF", "UNW", ...) for logs and test output.
QString name(FileFilter f);

}  // namespace file_filter

// qt_name_filter text → kind, built once from all members.
const QHash<QString, FileFilter>& QT_FILTER_TO_ENUM();

// Classifies the file name (last component of `path`) and tells whether it follows the naming rule
// of its kind. The kind returned is always the one classified from the name; `chosen` (the filter
// the user picked) has no influence.
std::pair<bool, FileFilter> checkname(const QString& path, std::optional<FileFilter> chosen = std::nullopt);

// Classification alone (first matching rule wins, case-sensitive).
FileFilter classify_name(const QString& filename);

// Whether the open dialog lists a file of this name under one of the kinds' patterns (letter case
// ignored, as the dialog and a drop on the canvas ignore it). Whether the name then follows its
// kind's rule is checkname's question.
bool is_product_name(const QString& filename);
