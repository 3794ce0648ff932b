/*
 * Turns argument lists into a Decision, leaving the printing and the exit to the caller. `decide`
 * looks at the raw list before an application object exists, while `leftover` looks at what
 * remains once Qt has removed its own options, so an unknown single-dash option can be reported
 * only there. Both take the first argument that settles the matter and otherwise return the
 * default Decision, Run with status 0.
 */
#include "command_line.h"

#include "app_info.h"
#include "log.h"

namespace command_line {

namespace {

QString tr2(bool japanese, const QString& ja, const QString& en) {
  return japanese ? ja : en;
}

// The argument is filled in before the usage text is appended, so only the message's own %1 is
// replaced.
Decision unknown(const QString& arg, bool japanese) {
  return {Action::Usage,
          tr2(japanese, QStringLiteral("mirelo: 不明なオプションです: %1\n"),
              QStringLiteral("mirelo: unknown option: %1\n"))
                  .arg(mlog::escape_controls(arg)) +
              usage_text(japanese),
          2};
}

}  // namespace

QString usage_text(bool japanese) {
  return tr2(japanese,
             QStringLiteral("使い方: mirelo [ファイル...] | mirelo export [オプション] ファイル... | mirelo --help | "
                            "mirelo --version\n"),
             QStringLiteral("Usage: mirelo [FILE...] | mirelo export [options] FILE... | mirelo --help | "
                            "mirelo --version\n"));
}

QString help_text(bool japanese) {
  if (japanese)
    return QStringLiteral(
        "使い方: mirelo [ファイル...]\n"
        "       mirelo export [オプション] ファイル...\n"
        "\n"
        "InSAR 解析結果の GeoTIFF を表示するビューアを起動します．指定したファイルのうち最初のものは\n"
        "最初のウィンドウに，残りはそれぞれ新しいウィンドウに開きます．\n"
        "\n"
        "  export         画面を表示せずに画像へ書き出す（mirelo export --help で詳細）\n"
        "  -h, --help     このヘルプを表示する\n"
        "  --version      版を表示する\n"
        "  --             以降の引数をすべてファイル名として扱う\n");
  return QStringLiteral(
      "Usage: mirelo [FILE...]\n"
      "       mirelo export [options] FILE...\n"
      "\n"
      "Starts the viewer of InSAR GeoTIFF products. The first file named opens in the first window,\n"
      "each further file in a window of its own.\n"
      "\n"
      "  export         render files to pictures without any window (see mirelo export --help)\n"
      "  -h, --help     show this help\n"
      "  --version      show the version\n"
      "  --             take every further argument as a file name\n");
}

Decision decide(const QStringList& args, bool japanese) {
  // The first match wins, even behind file names: "--help --foo" prints the help, while "--foo
  // --help" is a usage error.
  for (const QString& arg : args) {
    // What follows is a file name, so "-- --help" starts the viewer.
    if (arg == QLatin1String("--")) break;
    if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) return {Action::Help, help_text(japanese), 0};
    if (arg == QLatin1String("--version"))
      return {Action::Version, APP_NAME + QLatin1Char(' ') + APP_VER + QLatin1Char('\n'), 0};
    // Long options are all ours; single-dash ones may be Qt's (-platform, -style …).
    if (arg.startsWith(QLatin1String("--"))) return unknown(arg, japanese);
  }
  return {};
}

Decision leftover(const QStringList& files, bool japanese) {
  for (const QString& arg : files) {
    if (arg == QLatin1String("--")) break;
    // A lone "-" passes as a file name; "-x" does not.
    if (arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-")) return unknown(arg, japanese);
  }
  return {};
}

}  // namespace command_line
