/*
 * Drives windows by running xdotool as a child process for each question or action and reading its
 * text output. Everything except read_text goes through run_tool, which blocks until the tool
 * ends. The two waits repeat the window search with QTest::qWait between the tries, so the test's
 * own events are still handled there.
 */
#include "x11_driver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTest>

namespace x11 {

QString run_tool(const QString& program, const QStringList& args, int timeout_ms) {
  QProcess p;
  p.start(program, args);
  // A program that can't be started ends up here too, and its output is empty. The exit code isn't
  // passed on, so callers judge by the output alone.
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished();
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QStringList windows(const QString& title_regex) {
  const QString out = run_tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--name"), title_regex});
  // Splitting an empty string would give a list with one empty id, which would look like a match.
  return out.isEmpty() ? QStringList{} : out.split(QLatin1Char('\n'));
}

QString wait_window(const QString& title_regex, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    const QStringList w = windows(title_regex);
    if (!w.isEmpty()) return w.first();
    QTest::qWait(200);
  }
  return QString();
}

bool wait_window_gone(const QString& title_regex, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (windows(title_regex).isEmpty()) return true;
    QTest::qWait(200);
  }
  return false;
}

QRect window_geometry(const QString& id) {
  const QString out =
      run_tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id});
  // The output is read as NAME=value lines, such as WIDTH=800. A missing or non-numeric value
  // counts as 0, so a failed call gives an empty rectangle.
  QHash<QString, int> v;
  for (const QString& line : out.split(QLatin1Char('\n')))
    v.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
  return QRect(v.value(QStringLiteral("X")), v.value(QStringLiteral("Y")), v.value(QStringLiteral("WIDTH")),
               v.value(QStringLiteral("HEIGHT")));
}

void keys(const QString& window, const QStringList& keys) {
  // Without a window manager only an explicit focus makes the keys reach the window.
  run_tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
  QTest::qWait(300);
  for (const QString& k : keys) {
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), k});
    QTest::qWait(150);
  }
}

QString install_program(const QString& cmake, const QString& build_dir, const QString& prefix, QString* output) {
  const QString out =
      run_tool(cmake, {QStringLiteral("--install"), build_dir, QStringLiteral("--prefix"), prefix}, 120000);
  // run_tool gives back no exit code, so success is judged by the installed executable being
  // there.
  if (output) *output = out;
  const QString exe = prefix + QStringLiteral("/bin/mirelo");
  return QFile::exists(exe) ? exe : QString();
}

QString read_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

}  // namespace x11
