#pragma once

#include <QByteArray>
#include <QString>

// Reading a file of the per-user folders. Such a file is the program's own, but anything may stand
// at its name: a FIFO would block an open for good, a link to a device would feed the parser
// without end. A file is therefore only opened when it is a regular file (a FIFO is never opened,
// and the open itself cannot block), and only up to its limit: nothing beyond limit + 1 bytes is
// ever read, whatever the file claims its size to be.
namespace user_file {

enum class Links {
  Follow,  // a symbolic link to a regular file is read
  Refuse,  // a symbolic link is no file of ours
};

enum class Outcome {
  Read,        // bytes holds the whole file
  Missing,     // nothing at the name
  NotRegular,  // a FIFO, a device, a folder, a socket (or a link, with Links::Refuse)
  TooLarge,    // above the limit
  Failed,      // the system refused (permissions, an I/O error)
};

struct Content {
  Outcome outcome = Outcome::Missing;
  QByteArray bytes;
  QString reason;  // one English line for the log when not read
  bool ok() const { return outcome == Outcome::Read; }
};

// The whole file at `path` when it is a regular file of at most `limit` bytes.
Content read(const QString& path, qint64 limit, Links links = Links::Follow);

// What stands at `path`, without opening it: Read for a regular file, Missing or NotRegular
// (with its reason) otherwise, Failed when it cannot be looked at.
Content probe(const QString& path, Links links = Links::Follow);

}  // namespace user_file
