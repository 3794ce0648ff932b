/*
 * Start-up steps that run() in main.cpp calls in order: the Qt translations once the application
 * object exists, the claim to be the single instance, then a one-time hook on the first window's
 * paint. The claim relies on two things, the system lock and the pid and ctime in the lock file's
 * text. A claim succeeds only when neither shows another instance.
 */
#include "startup.h"

#include "app_info.h"
#include "log.h"
#include "log_debug.h"
#include "path_utils.h"
#include "process_lock.h"
#include "qtutils.h"
#include "splash_dialog.h"
#include "startup_trace.h"
#include "system_settings.h"
#include "viewer_windows_ctrl.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

namespace startup {

bool another_instance_running(const QString& lock_path) {
  if (!QFileInfo::exists(lock_path)) return false;
  const LockContent lock = read_lock(lock_path);
  // Lines that are not numbers cannot name a live instance: the lock is stale.
  if (!lock.valid) return false;
  return find_process(lock.pid, lock.ctime).found();
}

bool write_own_lock(const QString& lock_path) {
  const qint64 own = QCoreApplication::applicationPid();
  const ProcessIdentity me = find_process(own, std::nullopt);
  return write_lock(lock_path, own, me.ctime);
}

bool claim_instance(InstanceLock& lock) {
  switch (lock.take()) {
    case InstanceLock::State::HeldElsewhere:
      return false;
    // Without a system lock the text alone decides. A failed write is only logged, here and below,
    // and the start goes on.
    case InstanceLock::State::Unavailable:
      MLOG_WARNING(QStringLiteral("cannot lock the single-instance lock: ") + lock.path());
      if (another_instance_running(lock.path())) return false;
      if (!write_own_lock(lock.path()))
        MLOG_WARNING(QStringLiteral("cannot write the single-instance lock: ") + lock.path());
      return true;
    case InstanceLock::State::Held:
      break;
  }
  // An instance that holds no lock of the system (an older build) is still named by the text.
  if (another_instance_running(lock.path())) return false;
  const qint64 own = QCoreApplication::applicationPid();
  if (!lock.write(own, find_process(own, std::nullopt).ctime))
    MLOG_WARNING(QStringLiteral("cannot write the single-instance lock: ") + lock.path());
  return true;
}

bool install_qt_translations() {
  // Owned by the application object, which must already exist. If loading fails, the empty
  // translator is still installed and changes no text.
  auto* translator = new QTranslator(QCoreApplication::instance());
  const bool found = translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
                                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  QCoreApplication::installTranslator(translator);
  return found;
}

namespace {

class FirstPaint : public QObject {
 public:
  FirstPaint(QObject* parent, std::function<void()> then) : QObject(parent), _then(std::move(then)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      startup_trace::first_window();
      // Removed before the callback, so a paint during it cannot call it twice.
      watched->removeEventFilter(this);
      if (_then) _then();
      // Deletion is deferred because this object's own eventFilter is still running.
      deleteLater();
    }
    // False lets the paint go on to the window.
    return false;
  }

 private:
  std::function<void()> _then;
};

}  // namespace

void on_first_paint(QWidget* window, std::function<void()> then) {
  // As the window's child, the filter goes with it; if no paint ever comes, `then` is never
  // called.
  window->installEventFilter(new FirstPaint(window, std::move(then)));
}

}  // namespace startup
