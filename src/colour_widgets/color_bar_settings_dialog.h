#pragma once

#include "setting_row_values.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class ColorBar;
class QCheckBox;
class QComboBox;
class QPushButton;
class RadioPairWithText;

// The colour scale of the active product kind of one window: palette, reversed and, except for
// interferogram phase, the minimum and maximum (automatic or manual), with a live preview. The
// accepted values become the window's own row for the kind; nothing is written to a file.
class ColorBarSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ColorBarSettingsDialog(const QString& title = QStringLiteral("カラー設定"),
                                  const std::optional<SettingRowValues>& initial = std::nullopt,
                                  const QString& unit = QStringLiteral("cm"),
                                  const std::optional<QString>& layer_key = std::nullopt,
                                  const std::optional<std::pair<double, double>>& auto_minmax = std::nullopt,
                                  QWidget* parent = nullptr);

  // Loads row values into the controls (the defaults when none are given).
  void apply_values(const std::optional<SettingRowValues>& rs);
  // What the controls express now.
  SettingRowValues values() const;
  // The accepted values; none unless the dialog was applied.
  std::optional<SettingRowValues> result_values() const { return _result_values; }

  bool allow_minmax() const { return _allow_minmax; }
  bool fixed_doubled() const { return _fixed_doubled; }
  const QStringList& palette_names() const { return _palette_names; }

  // ---- controls ----
  QComboBox* combo_palette = nullptr;
  QCheckBox* check_reversed = nullptr;
  ColorBar* preview_bar = nullptr;
  RadioPairWithText* min_pair = nullptr;  // null when the range cannot be edited
  RadioPairWithText* max_pair = nullptr;
  QPushButton* btn_apply = nullptr;
  QPushButton* btn_cancel = nullptr;

  // Text to number: empty or a lone "-" gives none, as does anything that is not a decimal number
  // (sign, digits, at most one decimal point).
  static std::optional<double> _parse_number_or_none(const QString& text);

 private:
  void _build();
  void _sync_preview();
  void _on_apply_clicked();
  QString _trimmed_key() const;

  QString _unit;
  std::optional<QString> _layer_key;
  std::optional<std::pair<double, double>> _auto_minmax;
  bool _fixed_doubled = false;
  bool _allow_minmax = false;
  QStringList _palette_names;
  std::optional<SettingRowValues> _result_values;
};
