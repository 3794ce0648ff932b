#include "app_info.h"
#include "batch_export.h"
#include "command_line.h"
#include "console_text.h"
#include "event_flag.h"
#include "instance_server.h"
#include "dialog_layer_prompts.h"
#include "log.h"
#include "memory_tuning.h"
#include "online_checker.h"
#include "path_utils.h"
#include "process_lock.h"
#include "qtutils.h"
#include "save_folder.h"
#include "settings_file.h"
#include "splash_dialog.h"
#include "startup.h"
#include "startup_trace.h"
#include "system_settings.h"
#include "tifdata.h"
#include "time_series_window.h"
#include "user_state.h"
#include "viewer_windows_ctrl.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// How long a second start waits for the running instance to take its files: enough for a busy
// instance on two cores, short enough for a hung one.
constexpr int HAND_OVER_TIMEOUT_MS = 2500;

int run(int argc, char** argv) {
  // 1. The settings folder first: on the very first run this creates the per-user base.
  const QString settings_dir = cfg_temp_dir(QStringLiteral("settings"));
  const QString marker = settings_dir + QStringLiteral("/splash.json");

  // 2. The log.
  mlog::open(cfg_temp_dir(QStringLiteral(".")));
  MLOG_INFO(QStringLiteral("app start"));
  // Folders and window geometry of earlier runs; an unreadable record gives the defaults.
  user_state().attach(settings_dir + QStringLiteral("/window_state.json"));
  startup_trace::mark("folders and log");

  // 3. The application with its icon and Qt's own Japanese texts.
  QApplication app(argc, argv);
  startup_trace::mark("application");
  // An option that neither Qt nor the program knows is a mistake, not a file name.
  QStringList files = app.arguments().mid(1);
  if (const auto d = command_line::leftover(files, ExportOptions::locale_is_japanese());
      d.action == command_line::Action::Usage) {
    console_text::use_utf8();
    std::fputs(console_text::bytes(d.text).constData(), stderr);
    MLOG_INFO(QStringLiteral("app exit\n"));
    return d.status;
  }
  files.removeOne(QStringLiteral("--"));
  QApplication::setApplicationName(APP_NAME);
  QApplication::setWindowIcon(QIcon(const_rc_path(QStringLiteral("icons/00_app.ico"))));
  startup::install_qt_translations();
  startup_trace::mark("icon and translations");
  // Every window shares the palette table; a broken palette file ends the start here.
  DialogLayerPrompts::install();
  const bool colours = init_colors();
  startup_trace::mark("palettes");
  if (!colours) {
    MLOG_INFO(QStringLiteral("app exit\n"));
    return 1;
  }

  // 4. One instance per user. Files given to a second start go to the running instance, which
  // opens them; only when it does not answer is the start refused with the message.
  const QString lock_path = settings_dir + QStringLiteral("/pid.lock");
  const QString socket_name = InstanceServer::socket_name(path_utils::user_base());
  QStringList absolute;
  for (const QString& f : std::as_const(files)) absolute << QFileInfo(f).absoluteFilePath();
  // Held until the program ends: of two starts at the same moment, only one gets it.
  InstanceLock instance_lock(lock_path);
  if (!startup::claim_instance(instance_lock)) {
    if (!absolute.isEmpty() && InstanceServer::hand_over(socket_name, absolute, HAND_OVER_TIMEOUT_MS)) {
      MLOG_INFO(QStringLiteral("files handed over to the running instance"));
      MLOG_INFO(QStringLiteral("app exit"));
      return 0;
    }
    if (!absolute.isEmpty())
      MLOG_WARNING(QStringLiteral("the running instance did not answer; not opened: ") +
                   absolute.join(QLatin1Char(' ')));
    dialogs().message(nullptr, QMessageBox::Critical, APP_NAME, APP_NAME + QStringLiteral("は既に実行中です"),
                      QMessageBox::Ok, QMessageBox::Ok);
    MLOG_INFO(QStringLiteral("app exit"));
    return 0;
  }

  // 5. This process is the running instance (claim_instance wrote it into the lock).
  // Listening from here on, so that a start during the notice already finds the socket; what
  // arrives before the windows exist waits for them.
  ViewerWindowsCtrl* ctrl_ptr = nullptr;
  QStringList early_files;
  InstanceServer instance_server;
  instance_server.listen(socket_name);
  QObject::connect(&instance_server, &InstanceServer::files_received, &instance_server,
                   [&ctrl_ptr, &early_files](const QStringList& handed) {
                     if (ctrl_ptr)
                       ctrl_ptr->open_files(handed);
                     else
                       early_files += handed;
                   });

  // 6. The notice, until the user turns it off.
  if (!SplashDialog::turned_off(marker)) {
    SplashDialog splash(marker);
    dialogs().exec_dialog(splash);
  }

  startup_trace::mark("instance lock and notice");

  // 7. The controller and the first window. Saving starts in the folder of the last save.
  if (const QString d = user_state().last_dir(UserState::SAVE); !d.isEmpty()) {
    SaveFolder::shared()->set(d);
    TimeSeriesWindow::shared_save_folder()->set(d);
  }
  ViewerWindowsCtrl ctrl(load_system_settings(), load_settings());
  startup_trace::mark("settings");
  // The first probe waits for the first window's first paint (at most a second): finding the
  // proxy may start a process, and on two cores that would take its time from the window.
  const auto painted = std::make_shared<EventFlag>();
  ctrl.set_online_check_body([painted](ViewerWindowsCtrl& c) {
    painted->wait(1.0, c.killme.token());
    // Runs on the check thread; the windows receive the signal queued on the GUI thread.
    check_isOnline(
        c.sysconf, c.killme, c.network_timeoutSec, [&c](bool online) { emit c.online_event(online); }, 2.0,
        [&c](const NetworkStatus& status) { emit c.network_status(status); });
  });
  ctrl.start();
  startup_trace::mark("first window created");
  if (!ctrl.viewers.isEmpty())
    startup::on_first_paint(ctrl.viewers.first(), [painted] { painted->set(); });
  else
    painted->set();

  // Files named on the command line: the first as if dropped on window 0, the others each in a
  // window of its own. Once the event loop runs, so that window 0 is on screen for the questions.
  QTimer::singleShot(0, &ctrl, [&ctrl, &ctrl_ptr, &early_files, files] {
    ctrl.open_files(files + early_files);
    early_files.clear();
    ctrl_ptr = &ctrl;
  });

  // 8. The event loop, until the last window is gone.
  const int status = app.exec();
  // A start from now on finds no instance and runs on its own.
  ctrl_ptr = nullptr;
  instance_server.close();

  // 9. Wind down.
  ctrl.stop_checkonline_thread();
  MLOG_INFO(QStringLiteral("app exit\n"));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  startup_trace::mark("main");
  memory_tuning::keep_freed_blocks();
  // The command-line export runs without a display and without the single-instance lock, so it is
  // told apart before anything of the windowed program starts.
  if (argc > 1 && std::strcmp(argv[1], "export") == 0) return batch_export::export_main(argc, argv);
  // --help, --version and unknown long options answer without a display, a log or the lock.
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  const command_line::Decision d = command_line::decide(args, ExportOptions::locale_is_japanese());
  if (d.action != command_line::Action::Run) {
    // The text escapes what came from the command line itself.
    console_text::use_utf8();
    const QByteArray text = console_text::bytes(d.text);
    std::fwrite(text.constData(), 1, std::size_t(text.size()),
                d.action == command_line::Action::Usage ? stderr : stdout);
    return d.status;
  }
  return run(argc, argv);
}
