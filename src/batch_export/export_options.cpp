/*
 * Turns the arguments after "export" into one settings struct or a one-line error, and builds the
 * help text in Japanese or English. Parsing goes in two stages: a loop takes one option at a time
 * from a cursor and checks its value alone, then the finished struct is checked for options that
 * need or exclude one another, so their order on the line does not matter. The first failure ends
 * the work, and the partly filled options come back with the reason. The tile-set codes come from
 * one list that the parser and both help texts share.
 */
#include "export_options.h"

#include "option_cursor.h"

#include "decimal_text.h"
#include "film_frame.h"

#include <QLocale>

namespace {

// Both texts are arguments, so a caller's arg() calls run for the two languages before one is
// chosen.
QString tr2(bool japanese, const QString& ja, const QString& en) {
  return japanese ? ja : en;
}

// A whole decimal number that fits in int, with an optional sign.
std::optional<int> whole_number(const QString& text) {
  // Fails as a whole rather than reading a leading part: "4x", "2.0", an empty text and
  // 3000000000, which exceeds int, all give nullopt, while " 4 " gives 4 because the blanks around
  // it are trimmed. Callers test the range themselves.
  bool ok = false;
  const int v = text.trimmed().toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

// What this build cannot write, said under the help.
QString unavailable_note(bool japanese) {
  // Each note begins with a newline of its own. The help text already ends in one, so a blank line
  // separates the two. With both formats available the note is empty and the help is unchanged.
  QString note;
  for (const film::Format f : {film::Format::Gif, film::Format::Mp4})
    if (!film::available(f)) note += QLatin1Char('\n') + film::unavailable_text(f, japanese) + QLatin1Char('\n');
  return note;
}

}  // namespace

// The one list behind the check of --map, its error message and the help, so a code added here is
// accepted and shown together. The order here is the order the user sees.
QStringList ExportOptions::map_codes() {
  return {QStringLiteral("std"), QStringLiteral("pale"), QStringLiteral("blank"), QStringLiteral("english"),
          QStringLiteral("seamlessphoto")};
}

// Compares the language alone, so the territory part of the locale plays no role.
bool ExportOptions::locale_is_japanese() {
  return QLocale::system().language() == QLocale::Japanese;
}

// Later options overwrite earlier ones: "--min 1 --min 3" leaves 3. Operands and --files-from add
// up instead. When the cursor yields no value or flag() is false, p is returned with no message
// set at that point; the cursor was given p.error at its construction for this. A new option needs
// a branch here and a line in both help texts.
ExportOptions::Parsed ExportOptions::parse(const QStringList& args, bool japanese) {
  Parsed p;
  ExportOptions& o = p.options;
  OptionCursor c(args, japanese, p.error);
  while (c.next([&](const QString& operand) { o.files << operand; })) {
    const QString& name = c.name();

    if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
      // Does not end the parse: the rest of the line is still read, and a bad option after --help
      // is still an error. Only the final checks on what is to be rendered are waived.
      o.help = true;
    } else if (name == QLatin1String("--out") || name == QLatin1String("-o")) {
      const auto v = c.value();
      if (!v) return p;
      if (v->isEmpty()) {
        p.error = tr2(japanese, QStringLiteral("--out に空のフォルダ名は指定できません"),
                      QStringLiteral("--out needs a folder name"));
        return p;
      }
      o.out_dir = *v;
    } else if (name == QLatin1String("--format")) {
      const auto v = c.value();
      if (!v) return p;
      // Lower-cased for the comparison only, so "PNG" and "Tiff" are accepted, while the error
      // message quotes the value as typed. The words of --map and --range are compared without
      // this and must match exactly.
      const QString f = v->toLower();
      if (f == QLatin1String("png")) {
        o.format = Format::Png;
      } else if (f == QLatin1String("tif") || f == QLatin1String("tiff")) {
        o.format = Format::GeoTiff;
      } else {
        p.error = tr2(japanese, QStringLiteral("--format は png か tif です: %1").arg(*v),
                      QStringLiteral("--format is png or tif, not %1").arg(*v));
        return p;
      }
    } else if (name == QLatin1String("--palette")) {
      const auto v = c.value();
      if (!v) return p;
      // Trimmed for the test only: a name of blanks is refused, but any other is kept as typed.
      // Whether such a palette exists is not checked here.
      if (v->trimmed().isEmpty()) {
        p.error = tr2(japanese, QStringLiteral("--palette にパレット名を指定してください"),
                      QStringLiteral("--palette needs a palette name"));
        return p;
      }
      o.palette = *v;
    } else if (name == QLatin1String("--reversed")) {
      if (!c.flag()) return p;
      // The field has three states. Left unset, the common settings decide; --reversed and
      // --no-reversed each override them, and the later of the two wins.
      o.reversed = true;
    } else if (name == QLatin1String("--no-reversed")) {
      if (!c.flag()) return p;
      o.reversed = false;
    } else if (name == QLatin1String("--min") || name == QLatin1String("--max")) {
      // One branch serves both ends, and the name picks the field at the end. The fields are
      // optionals, so a given 0 stays distinct from no value at all.
      const auto v = c.value();
      if (!v) return p;
      // A decimal like the colour dialogs take: a small deformation needs -0.5.
      const auto n = parse_decimal_number(*v);
      if (!n) {
        p.error = tr2(japanese, QStringLiteral("%1 には数値を指定してください: %2").arg(name, *v),
                      QStringLiteral("%1 needs a number, not %2").arg(name, *v));
        return p;
      }
      (name == QLatin1String("--min") ? o.min_value : o.max_value) = *n;
    } else if (name == QLatin1String("--colorbar")) {
      // --colorbar alone, or with where the bar goes: beside (a picture of its own) or inset (drawn
      // in, with the dates and a scale bar). Only these two words are taken as its value.
      const std::optional<QString> where = c.optional_value(
          [](const QString& v) { return v == QLatin1String("inset") || v == QLatin1String("beside"); });
      // Bare --colorbar means the same as "beside". The two flags are independent and neither
      // clears the other, so giving the option once bare and once with "inset" asks for both.
      if (!where || *where == QLatin1String("beside")) {
        o.colorbar = true;
      } else if (*where == QLatin1String("inset")) {
        o.inset = true;
      } else {
        p.error = tr2(japanese, QStringLiteral("--colorbar の値は beside か inset です: %1").arg(*where),
                      QStringLiteral("--colorbar is beside or inset, not %1").arg(*where));
        return p;
      }
    } else if (name == QLatin1String("--map")) {
      const auto v = c.value();
      if (!v) return p;
      if (!map_codes().contains(*v)) {
        p.error = tr2(japanese, QStringLiteral("--map は %1 のいずれかです: %2").arg(map_codes().join(u'|'), *v),
                      QStringLiteral("--map is one of %1, not %2").arg(map_codes().join(u'|'), *v));
        return p;
      }
      o.map_code = *v;
    } else if (name == QLatin1String("--overwrite")) {
      if (!c.flag()) return p;
      o.overwrite = true;
    } else if (name == QLatin1String("--online")) {
      if (!c.flag()) return p;
      // That --map is present can be checked only after the loop, since it may still follow.
      o.online = true;
    } else if (name == QLatin1String("--no-amplitude")) {
      if (!c.flag()) return p;
      o.amplitude = false;
    } else if (name == QLatin1String("--recursive") || name == QLatin1String("-r")) {
      if (!c.flag()) return p;
      o.recursive = true;
    } else if (name == QLatin1String("--files-from")) {
      const auto v = c.value();
      if (!v) return p;
      if (v->isEmpty()) {
        p.error = tr2(japanese, QStringLiteral("--files-from にリストのファイル名（標準入力は -）を指定してください"),
                      QStringLiteral("--files-from needs a list file (- for standard input)"));
        return p;
      }
      // May be repeated, each list being appended in turn. Repeats of "-" are counted after the
      // loop.
      o.files_from << *v;
    } else if (name == QLatin1String("--range")) {
      const auto v = c.value();
      if (!v) return p;
      if (*v == QLatin1String("common")) {
        o.range = Range::Common;
      } else if (*v == QLatin1String("per-file")) {
        o.range = Range::PerFile;
      } else {
        p.error = tr2(japanese, QStringLiteral("--range は per-file か common です: %1").arg(*v),
                      QStringLiteral("--range is per-file or common, not %1").arg(*v));
        return p;
      }
    } else if (name == QLatin1String("--jobs") || name == QLatin1String("-j")) {
      const auto v = c.value();
      if (!v) return p;
      const auto n = whole_number(*v);
      // 0 is refused because the field uses it for "not given", where the default number applies.
      // There is no upper bound here beyond that of int.
      if (!n || *n < 1) {
        p.error = tr2(japanese, QStringLiteral("--jobs には1以上の整数を指定してください: %1").arg(*v),
                      QStringLiteral("--jobs needs a whole number of at least 1, not %1").arg(*v));
        return p;
      }
      o.jobs = *n;
    } else if (name == QLatin1String("--animate")) {
      const auto v = c.value();
      if (!v) return p;
      // The result goes straight into the option and is tested there. An unknown name leaves it
      // absent, but the parse ends at once, so it is not mistaken for a run without --animate.
      o.animate = film::format_named(*v);
      if (!o.animate) {
        p.error = tr2(japanese, QStringLiteral("--animate は gif か mp4 です: %1").arg(*v),
                      QStringLiteral("--animate is gif or mp4, not %1").arg(*v));
        return p;
      }
    } else if (name == QLatin1String("--from") || name == QLatin1String("--to")) {
      const auto v = c.value();
      if (!v) return p;
      // parse_date only judges the text here; its result is dropped and the text itself is stored,
      // to be compared as text after the loop.
      if (!film::parse_date(*v)) {
        p.error = tr2(japanese, QStringLiteral("%1 には日付 YYYYMMDD を指定してください: %2").arg(name, *v),
                      QStringLiteral("%1 needs a date YYYYMMDD, not %2").arg(name, *v));
        return p;
      }
      (name == QLatin1String("--from") ? o.from : o.to) = *v;
    } else if (name == QLatin1String("--fps") || name == QLatin1String("--size")) {
      const auto v = c.value();
      if (!v) return p;
      const auto n = whole_number(*v);
      const bool fps = name == QLatin1String("--fps");
      // The bounds are inclusive: --fps takes 1 to 60, --size 16 to 8192. As 0 is never accepted
      // for --size, a size of 0 later means that the option was not given.
      const int lo = fps ? 1 : 16, hi = fps ? 60 : 8192;
      if (!n || *n < lo || *n > hi) {
        // The typed value is filled in last: with chained arg() calls, a "%3" inside it would
        // otherwise be taken for a place still to fill.
        p.error =
            tr2(japanese,
                QStringLiteral("%1 には %2 から %3 の整数を指定してください: %4").arg(name).arg(lo).arg(hi).arg(*v),
                QStringLiteral("%1 needs a whole number from %2 to %3, not %4").arg(name).arg(lo).arg(hi).arg(*v));
        return p;
      }
      (fps ? o.fps : o.size) = *n;
    } else {
      p.error = tr2(japanese, QStringLiteral("不明なオプションです: %1").arg(c.argument()),
                    QStringLiteral("unknown option: %1").arg(c.argument()));
      return p;
    }
  }
  // Checked only when both ends are given, since a lone end has no partner here. Equal ends fail
  // too: --min 2 --max 2 is refused. The negated form would also refuse a NaN, for which every
  // ordered comparison is false.
  if (o.min_value && o.max_value && !(*o.min_value < *o.max_value)) {
    p.error = tr2(japanese, QStringLiteral("--min は --max より小さくしてください"),
                  QStringLiteral("--min must be below --max"));
    return p;
  }
  if (o.online && !o.map_code) {
    p.error = tr2(japanese, QStringLiteral("--online は --map と共に指定してください"),
                  QStringLiteral("--online goes with --map"));
    return p;
  }
  // Standard input can be read to its end only once, so a second "-" would find nothing left.
  if (o.files_from.count(QStringLiteral("-")) > 1) {
    p.error = tr2(japanese, QStringLiteral("--files-from - は1回だけ指定できます"),
                  QStringLiteral("--files-from - can be given once only"));
    return p;
  }
  const bool film_option = !o.from.isEmpty() || !o.to.isEmpty() || o.size > 0;
  if (!o.animate && film_option) {
    p.error = tr2(japanese, QStringLiteral("--from，--to，--size は --animate と共に指定してください"),
                  QStringLiteral("--from, --to and --size go with --animate"));
    return p;
  }
  if (o.animate) {
    // Plain text comparison is enough for YYYYMMDD, where the year comes first and the width is
    // fixed: "20231230" sorts before "20240102" at the fourth character. The same day for both
    // ends passes.
    if (!o.from.isEmpty() && !o.to.isEmpty() && o.from > o.to) {
      p.error = tr2(japanese, QStringLiteral("期間が逆です: --from %1 は --to %2 より後です").arg(o.from, o.to),
                    QStringLiteral("bad span: --from %1 is after --to %2").arg(o.from, o.to));
      return p;
    }
    // Only the number of operands is checked here, not that the one given is a folder. Lists and
    // --recursive are refused because they could bring in more than that folder.
    if (!o.help && (o.files.size() != 1 || !o.files_from.isEmpty() || o.recursive)) {
      p.error = tr2(japanese, QStringLiteral("--animate には時系列のフォルダを1つだけ指定してください"),
                    QStringLiteral("--animate takes one time-series folder"));
      return p;
    }
    if (!o.help && !film::available(*o.animate)) {
      p.error = film::unavailable_text(*o.animate, japanese);
      return p;
    }
  }
  // A list counts as input even if it later proves empty, because lists are not opened during the
  // parse.
  if (!o.help && o.files.isEmpty() && o.files_from.isEmpty()) {
    p.error = tr2(japanese, QStringLiteral("ファイルを指定してください（--help で使い方を表示）"),
                  QStringLiteral("no file given (see --help)"));
    return p;
  }
  return p;
}

QString ExportOptions::help_text(bool japanese) {
  // Fills the %1 after --map with "std|pale|blank|english|seamlessphoto". The defaults in the
  // texts below are typed by hand, so a changed initial value in the struct, such as 2 for fps,
  // has to be changed in both languages.
  const QString codes = map_codes().join(u'|');
  if (japanese)
    return QStringLiteral(
               "使い方: mirelo export [オプション] ファイルまたはフォルダ...\n"
               "\n"
               "GeoTIFF ファイルを画面を表示せずに画像へ書き出します．ビューアの「画像全体を保存」と\n"
               "同じ規則で描画します（種類はファイル名から，カラースケールは共通設定ファイルから，\n"
               "干渉画像は振幅×位相）．ファイルは並列に処理します．フォルダを指定すると，その中の\n"
               "GeoTIFF ファイル（ビューアの「開く」が一覧に出すもの）をパスの順に書き出します\n"
               "（隠しファイルと書き込み途中の一時ファイルは除きます）．\n"
               "\n"
               "オプション:\n"
               "  -o, --out フォルダ     出力先のフォルダ（既定: 現在のフォルダ）\n"
               "  --format png|tif       出力形式: PNG，または4バンド(RGBA)の GeoTIFF（既定: png）\n"
               "  --palette 名前         パレット名（共通設定の代わりに使用）\n"
               "  --reversed             パレットを反転する\n"
               "  --no-reversed          パレットを反転しない\n"
               "  --min 値, --max 値     カラースケールの最小値・最大値（小数も可，例: -0.5）\n"
               "  --colorbar [beside]    カラーバーを 名前_colorbar.png として保存する\n"
               "  --colorbar inset       カラーバー（単位と日付）と縮尺を画像に描き込む\n"
               "  --overwrite            既にある出力ファイルを置き換える（入力ファイルは決して置き換えない）\n"
               "  --map %1\n"
               "                         背景地図を下に重ねる（タイルキャッシュのみ使用）\n"
               "  --online               --map で不足するタイルをダウンロードする\n"
               "  --no-amplitude         振幅レイヤを使わない（位相のみ）\n"
               "  -j, --jobs 数          同時に処理するファイル数（既定: コア数）\n"
               "  -r, --recursive        フォルダの下のフォルダも探す（シンボリックリンクのフォルダはたどらない）\n"
               "  --files-from リスト    リストのファイルに1行ずつ書かれたパスも書き出す（- で標準入力．\n"
               "                         空行は無視．GNU parallel などで分割して使えます）\n"
               "  --range per-file|common\n"
               "                         自動の最小値・最大値を，ファイルごとに求める（既定）か，\n"
               "                         同じ種類の全ファイルから1つ求める（観測日ごとの画像を比べるとき）\n"
               "  --animate gif|mp4      時系列のフォルダの観測日を1本の動画にする（1日1コマ，共通の\n"
               "                         カラースケール，カラーバーと日付入り）．MP4 は H.264\n"
               "  --from 日付, --to 日付 動画にする期間（YYYYMMDD，既定: 最初と最後の観測日）\n"
               "  --fps 数               1秒あたりのコマ数（既定: 2）\n"
               "  --size 画素数          コマの画像の長辺（既定: 元の大きさ）\n"
               "  -h, --help             このヘルプを表示する\n"
               "\n"
               "変位速度の地図: mirelo export --velocity [--from 日付 --to 日付] [--seasonal] フォルダ\n"
               "（詳しくは mirelo export --velocity --help）\n"
               "\n"
               "終了コード: 0 すべて成功，1 失敗したファイルあり（標準エラーに1行ずつ），2 引数の誤り，\n"
               "130 中断．\n")
               .arg(codes) +
           unavailable_note(true);
  // arg() is applied to the literal before the note is appended, so a percent sign in the note is
  // left alone.
  return QStringLiteral(
             "Usage: mirelo export [options] FILE|FOLDER...\n"
             "\n"
             "Renders GeoTIFF files to pictures without any window, by the rules of the viewer's\n"
             "whole-image save (kind from the file name, colour scale from the common settings file,\n"
             "amplitude x phase for interferograms). Files are processed in parallel. A folder\n"
             "stands for the GeoTIFF files in it that the viewer's open dialog lists, in name order\n"
             "(hidden files and unfinished temporary files left out).\n"
             "\n"
             "Options:\n"
             "  -o, --out DIR          output folder (default: the current folder)\n"
             "  --format png|tif       PNG, or a 4-band (RGBA) GeoTIFF (default: png)\n"
             "  --palette NAME         palette name, instead of the common settings'\n"
             "  --reversed             reverse the palette\n"
             "  --no-reversed          do not reverse the palette\n"
             "  --min N, --max N       colour scale minimum and maximum (decimals allowed, e.g. -0.5)\n"
             "  --colorbar [beside]    also save the colour bar as NAME_colorbar.png\n"
             "  --colorbar inset       draw the colour bar (unit and dates) and a scale bar into\n"
             "                         the picture\n"
             "  --overwrite            replace output files that exist (never an input file)\n"
             "  --map %1\n"
             "                         draw the background map underneath (tile cache only)\n"
             "  --online               download the map tiles that --map misses\n"
             "  --no-amplitude         take no amplitude layer (phase only)\n"
             "  -j, --jobs N           files at once (default: the cores)\n"
             "  -r, --recursive        search the folders below a folder too (symbolic links to\n"
             "                         folders are not followed)\n"
             "  --files-from LIST      also the paths in the file LIST, one a line (- for standard\n"
             "                         input; blank lines ignored), e.g. from GNU parallel\n"
             "  --range per-file|common\n"
             "                         automatic scale ends from each file (default), or one range\n"
             "                         from all the files of a kind, so that a stack's dates compare\n"
             "  --animate gif|mp4      the dates of a time-series folder as one film (a frame a date,\n"
             "                         one colour scale, colour bar and date in every frame); MP4 is H.264\n"
             "  --from DATE, --to DATE the span of the film (YYYYMMDD; default: the first and last date)\n"
             "  --fps N                frames a second (default: 2)\n"
             "  --size N               the longer side of a frame's picture (default: its own size)\n"
             "  -h, --help             show this help\n"
             "\n"
             "Velocity maps: mirelo export --velocity [--from DATE --to DATE] [--seasonal] FOLDER\n"
             "(see mirelo export --velocity --help)\n"
             "\n"
             "Exit status: 0 all written, 1 some file failed (one line each on stderr), 2 bad arguments,\n"
             "130 interrupted.\n")
             .arg(codes) +
         unavailable_note(false);
}
