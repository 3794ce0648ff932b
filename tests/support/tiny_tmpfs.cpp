/*
 * Mounts a size-limited tmpfs through the mount tool and remembers whether it exited with 0, so
 * that only a successful mount is undone at destruction.
 */
#include "tiny_tmpfs.h"

#include <QDir>
#include <QFile>
#include <QProcess>

TinyTmpfs::TinyTmpfs(const QString& dir, int kib) : _dir(dir) {
  QDir().mkpath(dir);
  _mounted = QProcess::execute(QStringLiteral("mount"),
                               {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                QStringLiteral("size=%1k").arg(kib), QStringLiteral("tmpfs"), dir}) == 0;
}

TinyTmpfs::~TinyTmpfs() {
  if (_mounted) QProcess::execute(QStringLiteral("umount"), {_dir});
}

void TinyTmpfs::fill() const {
  QFile f(_dir + QStringLiteral("/filler"));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
  const QByteArray block(1024, 'x');
  // A short or failed write ends the loop; without buffering the refusal shows up in write itself.
  while (f.write(block) == block.size()) {
  }
}

void TinyTmpfs::empty() const {
  QFile::remove(_dir + QStringLiteral("/filler"));
}
