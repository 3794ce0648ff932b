/*
 * Supplies the fixed tables of product kinds and map types and the starting values of each kind's
 * row. The tables are built on first use inside their functions, so they are ready even when
 * another file's static initialisation asks for them, and ALL_ROW_SPECS can build on the other two
 * lists. The returned references stay valid until the program's statics are destroyed.
 */
#include "setting_row_spec.h"

const QList<SettingRowSpec>& DEFAULT_ROW_SPECS() {
  static const QList<SettingRowSpec> rows = {
      {QStringLiteral("dif"), QStringLiteral("干渉画像（位相）"), QStringLiteral("cm"), true},
      {QStringLiteral("unw"), QStringLiteral("アンラップ画像データ"), QStringLiteral("cm"), false},
      {QStringLiteral("ts"), QStringLiteral("観測日の変動量画像"), QStringLiteral("cm"), false},
      {QStringLiteral("ar_dr"), QStringLiteral("変位速度画像データ\n（南行、北行）"), QStringLiteral("cm/year"), false},
      {QStringLiteral("qe_qu"), QStringLiteral("変位速度画像データ\n（準東西、準上下）"), QStringLiteral("cm/year"),
       false},
      // Coherence and whatever else the names do not tell: no unit can be assumed.
      {QStringLiteral("other"), QStringLiteral("その他の画像データ"), QString(), false},
  };
  return rows;
}

const QList<SettingRowSpec>& HIDDEN_ROW_SPECS() {
  static const QList<SettingRowSpec> rows;
  return rows;
}

const QList<SettingRowSpec>& ALL_ROW_SPECS() {
  static const QList<SettingRowSpec> rows = DEFAULT_ROW_SPECS() + HIDDEN_ROW_SPECS();
  return rows;
}

// The comparison is exact, including case and spaces, so callers trim beforehand where needed. The
// result is a copy.
std::optional<SettingRowSpec> row_spec(const QString& id) {
  for (const auto& s : ALL_ROW_SPECS())
    if (s.id == id) return s;
  return std::nullopt;
}

const QStringList& DEFAULT_MAP_TYPE_OPTIONS() {
  static const QStringList labels = {QStringLiteral("標準地図"), QStringLiteral("淡色地図"), QStringLiteral("白地図"),
                                     QStringLiteral("English"), QStringLiteral("写真")};
  return labels;
}

// What no branch sets stays as SettingRowValues initialises it; "dif" thus gets only its doubled
// flag here. Fixed ends are set for "other" alone.
SettingRowValues default_row_values_for_spec(const SettingRowSpec& spec) {
  SettingRowValues v;
  v.doubled = spec.doubled;
  if (spec.id == QLatin1String("unw") || spec.id == QLatin1String("ts") || spec.id == QLatin1String("ar_dr")) {
    v.palette = QStringLiteral("bcyr2");
    v.reversed = true;
  } else if (spec.id == QLatin1String("qe_qu")) {
    v.palette = QStringLiteral("bcyr2");
  } else if (spec.id == QLatin1String("other")) {
    // Most files of no known kind are coherence, which lies within 0 … 1 and reads best in grey.
    v.palette = QStringLiteral("gray");
    v.min_value = 0.0;
    v.max_value = 1.0;
  }
  return v;
}
