#pragma once

#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The files one `mirelo export` run renders: the paths of its command line and of its lists, with
// every folder among them replaced by the product files it holds.
namespace export_inputs {

// Something given that yields no file to render: one failure line of the run.
struct Problem {
  QString what;  // the path as given
  QString why;   // one line, in the user's language
};

struct Inputs {
  QStringList files;  // in the order given; a folder's files sorted by path; each path once
  QList<Problem> problems;
};

// The product files in `folder` (names the open dialog lists), sorted by path. Hidden entries
// (our own unfinished temporaries among them) are left out; with `recursive` the folders below
// are searched too, never through a symbolic link, and each folder once, so a link loop ends;
// the folder `skip` (the run's output folder, whose pictures are no products) is not entered.
// Folders that cannot be read are added to `unreadable`.
QStringList product_files(const QString& folder, bool recursive, QStringList* unreadable = nullptr,
                          const QString& skip = {});

// A list is read line by line within these bounds; a list that breaks one is refused whole.
inline constexpr qint64 MAX_LIST_LINE_BYTES = 64 * 1024;
inline constexpr qint64 MAX_LIST_BYTES = qint64(64) << 20;

// The paths of a list, one a line: blank lines are skipped, a CR before the line end and a UTF-8
// byte-order mark at the start are dropped; names are decoded as the system decodes file names.
// Absent, with the reason in `error`, when a line is longer than MAX_LIST_LINE_BYTES, the list
// larger than MAX_LIST_BYTES, or the device fails; nothing beyond the bound is read.
std::optional<QStringList> read_list(QIODevice& in, bool japanese = false, QString* error = nullptr);

// To be called first of all: notes whether standard input is open, and if it is not, puts the null
// device in its place, so that no file the program opens later takes its number and is taken for
// the list of "--files-from -".
void note_standard_input();

// Every path of `args` and of the lists `lists` ("-" is standard input, read once), folders
// searched (below the top, `skip` is not entered). Absent, with the reason in `error`, when a list
// cannot be read: it is missing, is neither a regular file nor a pipe (a device, a folder), breaks
// a bound of read_list, or is standard input while that is closed.
std::optional<Inputs> collect(const QStringList& args, const QStringList& lists, bool recursive, bool japanese,
                              QString* error, const QString& skip = {});

}  // namespace export_inputs
