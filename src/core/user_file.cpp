/*
 * Reads a whole file into memory under a size limit, or says what stands at its name, and hands
 * back the answer as a Content with an outcome and, on refusal, a reason. There is one
 * implementation for POSIX and one for Windows, both with the same two entry points. In each, read
 * first examines the name, returns early unless a regular file is there, then opens it and reads
 * at most one byte more than the limit. No state is kept between calls, and failures come back as
 * values that the caller must test with ok().
 */
#include "user_file.h"

#include <QFile>

#ifdef _WIN32
#include "file_identity.h"

#include <filesystem>
#include <system_error>
#else
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace user_file {

namespace {

// Builds the answers that carry no data: bytes stays empty, also when the outcome is Read, as it
// is for a regular file that was only looked at.
Content outcome(Outcome o, const QString& reason) {
  Content c;
  c.outcome = o;
  c.reason = reason;
  return c;
}

Content too_large(qint64 limit) {
  return outcome(Outcome::TooLarge, QStringLiteral("larger than %1 bytes").arg(limit));
}

#ifndef _WIN32

QString system_reason(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

// Only the type bits of the mode count, so read can pass a bare S_IFLNK when it has no stat result
// to show.
QString not_regular(mode_t mode) {
  const char* what = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISDIR(mode)  ? "a folder"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "of an unknown kind";
  return QStringLiteral("not a regular file but ") + QString::fromLatin1(what);
}

// Nothing at the name (also when a folder of the path is missing or is a file).
bool missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// Fills st for the caller, which may use it only when the result is ok. With Links::Refuse, lstat
// describes the link itself, so a link fails the regular-file test below instead of being judged
// by its target.
Content look(const QByteArray& name, Links links, struct stat& st) {
  const int r = links == Links::Follow ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st);
  if (r != 0) {
    // Copied at once, because building the strings of the answer may change errno.
    const int err = errno;
    return missing(err) ? outcome(Outcome::Missing, QStringLiteral("no such file"))
                        : outcome(Outcome::Failed, system_reason(err));
  }
  if (!S_ISREG(st.st_mode)) return outcome(Outcome::NotRegular, not_regular(st.st_mode));
  return outcome(Outcome::Read, QString());
}

#endif

}  // namespace

#ifndef _WIN32

Content probe(const QString& path, Links links) {
  struct stat st {};
  return look(QFile::encodeName(path), links, st);
}

Content read(const QString& path, qint64 limit, Links links) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (Content c = look(name, links, st); !c.ok()) return c;
  // An oversized file is turned down here without being opened.
  if (st.st_size > limit) return too_large(limit);
  // Non-blocking: should a FIFO have taken the name since the look, the open still returns, and
  // the check of what was opened refuses it.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(name.constData(), flags);
  if (fd < 0) {
    const int err = errno;
    if (missing(err)) return outcome(Outcome::Missing, QStringLiteral("no such file"));
    // With O_NOFOLLOW, open gives ELOOP when the last part of the path is a link: one put there
    // after the look gets the same answer as one that look itself finds.
    if (err == ELOOP) return outcome(Outcome::NotRegular, not_regular(S_IFLNK));
    return outcome(Outcome::Failed, system_reason(err));
  }
  Content c;
  // Type and size are taken again from the descriptor, since the name may have come to stand for
  // another file between look and open. From here on every branch sets c and falls through to the
  // close.
  if (::fstat(fd, &st) != 0) {
    c = outcome(Outcome::Failed, system_reason(errno));
  } else if (!S_ISREG(st.st_mode)) {
    c = outcome(Outcome::NotRegular, not_regular(st.st_mode));
  } else if (st.st_size > limit) {
    c = too_large(limit);
  } else {
    // The size is only a hint (the file may grow while it is read): the reading stops one byte
    // beyond the limit.
    QByteArray buf(qsizetype(st.st_size + 1), Qt::Uninitialized);
    qsizetype got = 0;
    int err = 0;
    // With a limit of 100 and a file of 40 bytes, the buffer has 41: one read brings 40, the next
    // finds the end. If the file grows meanwhile, the buffer goes 41, 82, 101, and 101 bytes read
    // means too large.
    while (got <= limit) {
      // A full buffer must grow before the next read: a request for 0 bytes would return 0 and
      // pass for the end of the file. The size starts at 1 or more, so doubling makes progress
      // even for a file that reports size 0.
      if (got == buf.size()) buf.resize(qsizetype(std::min<qint64>(limit + 1, qint64(got) * 2)));
      const ssize_t n = ::read(fd, buf.data() + got, size_t(buf.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += n;
    }
    if (err != 0) {
      c = outcome(Outcome::Failed, system_reason(err));
    } else if (got > limit) {
      c = too_large(limit);
    } else {
      // Cuts off the uninitialised tail that was never read into.
      buf.truncate(got);
      c.outcome = Outcome::Read;
      c.bytes = std::move(buf);
    }
  }
  ::close(fd);
  return c;
}

#else

namespace fs = std::filesystem;

Content probe(const QString& path, Links links) {
  std::error_code ec;
  const fs::path p(path.toStdU16String());
  const fs::file_status st = links == Links::Follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  // Tested before ec, because a missing name may set ec too and would then be reported as Failed.
  if (st.type() == fs::file_type::not_found) return outcome(Outcome::Missing, QStringLiteral("no such file"));
  if (ec) return outcome(Outcome::Failed, QString::fromStdString(ec.message()));
  // MinGW's std::filesystem sees no links on Windows: the system is asked.
  if (links == Links::Refuse && is_symbolic_link(path))
    return outcome(Outcome::NotRegular, QStringLiteral("not a regular file but a symbolic link"));
  if (!fs::is_regular_file(st)) {
    const char* what = fs::is_directory(st) ? "a folder" : fs::is_symlink(st) ? "a symbolic link" : "a device";
    return outcome(Outcome::NotRegular, QStringLiteral("not a regular file but ") + QString::fromLatin1(what));
  }
  return outcome(Outcome::Read, QString());
}

Content read(const QString& path, qint64 limit, Links links) {
  if (Content c = probe(path, links); !c.ok()) return c;
  std::error_code ec;
  // A size that cannot be had is no failure here: the bounded read below still enforces the limit.
  if (const auto size = fs::file_size(fs::path(path.toStdU16String()), ec); !ec && qint64(size) > limit)
    return too_large(limit);
  // Windows has no FIFO at a file's name: what passed the look opens without blocking.
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    // Tells a file that vanished after the probe from one that is there but cannot be opened.
    if (!f.exists()) return outcome(Outcome::Missing, QStringLiteral("no such file"));
    return outcome(Outcome::Failed, f.errorString());
  }
  Content c;
  // The one extra byte is what shows a file to be over the limit; a result of exactly limit bytes
  // is still accepted.
  c.bytes = f.read(limit + 1);
  if (f.error() != QFileDevice::NoError) return outcome(Outcome::Failed, f.errorString());
  if (c.bytes.size() > limit) return too_large(limit);
  c.outcome = Outcome::Read;
  return c;
}

#endif

}  // namespace user_file
