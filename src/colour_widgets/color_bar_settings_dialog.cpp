/*
 * Lets the user choose the palette, direction and value range of one window's colour scale, with a
 * preview that follows each change. The layer key and the initial row decide at construction
 * whether range controls exist; without them min_pair and max_pair stay null. apply_values() loads
 * a row into the controls, values() reads them back, and _sync_preview() carries their state to
 * the bar. Applying checks the manual ends and stores the row in _result_values before the dialog
 * is accepted.
 */
#include "color_bar_settings_dialog.h"

#include "color_bar.h"
#include "color_bar_range.h"
#include "decimal_text.h"
#include "log.h"
#include "palette_choices.h"
#include "qtutils.h"
#include "radio_pair_with_text.h"
#include "signals_blocked.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

const QString DIF = QStringLiteral("dif");
const QString INPUT_ERROR = QStringLiteral("入力エラー");

}  // namespace

// Both flags are settled before _build(), which reads them to create the preview and the range
// controls. A given key alone decides about the range: "unw" gets it even with a doubled row,
// "dif" never does. Without a key, a doubled row goes without the range.
ColorBarSettingsDialog::ColorBarSettingsDialog(const QString& title, const std::optional<SettingRowValues>& initial,
                                               const QString& unit, const std::optional<QString>& layer_key,
                                               const std::optional<std::pair<double, double>>& auto_minmax,
                                               QWidget* parent)
    : QDialog(parent), _unit(unit), _layer_key(layer_key), _auto_minmax(auto_minmax) {
  setWindowTitle(title);
  const SettingRowValues init = initial.value_or(SettingRowValues{});
  const QString key = _trimmed_key();
  _fixed_doubled = init.doubled || key == DIF;
  _allow_minmax = key.isEmpty() ? !_fixed_doubled : key != DIF;
  _build();
  try {
    preview_bar->set_doubled(_fixed_doubled);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception in preview_bar.set_doubled"), e);
  }
  apply_values(init);
  adjustSize();
}

QString ColorBarSettingsDialog::_trimmed_key() const {
  // No key and a blank key are treated alike, and " dif " counts as "dif".
  return _layer_key.value_or(QString()).trimmed();
}

std::optional<double> ColorBarSettingsDialog::_parse_number_or_none(const QString& text) {
  return parse_decimal_number(text);
}

void ColorBarSettingsDialog::_build() {
  _palette_names = palette_choices::names();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(12, 12, 12, 12);
  root->setSpacing(12);

  auto* row1 = new QHBoxLayout();
  row1->setSpacing(10);
  row1->addWidget(new QLabel(QStringLiteral("パレット"), this));
  combo_palette = new QComboBox(this);
  palette_choices::fill_combo(combo_palette, _palette_names);
  row1->addWidget(combo_palette, 1);
  check_reversed = new QCheckBox(QStringLiteral("反転"), this);
  row1->addWidget(check_reversed);
  row1->addStretch();
  root->addLayout(row1);

  preview_bar = new ColorBar(DEFAULT_PALETTE, this, _fixed_doubled);
  preview_bar->set_scale_enabled(true);
  root->addWidget(preview_bar);

  if (_allow_minmax) {
    auto* row3 = new QHBoxLayout();
    row3->setSpacing(18);
    // Makes one titled box with an automatic/manual pair. Both boxes get stretch 1, so they share
    // the width equally.
    const auto group = [this, row3](const QString& title) {
      auto* box = new QGroupBox(title, this);
      auto* l = new QVBoxLayout(box);
      l->setContentsMargins(12, 12, 12, 12);
      auto* pair = new RadioPairWithText(QStringLiteral("自動"), QStringLiteral("手動"), _unit, -1000000000, 1000000000,
                                         60, box);
      l->addWidget(pair);
      row3->addWidget(box, 1);
      return pair;
    };
    min_pair = group(QStringLiteral("最小値"));
    max_pair = group(QStringLiteral("最大値"));
    root->addLayout(row3);
  }

  auto* row4 = new QHBoxLayout();
  row4->addStretch();
  btn_apply = new QPushButton(QStringLiteral("このウィンドウにのみ適用して閉じる"), this);
  btn_cancel = new QPushButton(QStringLiteral("キャンセル"), this);
  // Return in a value field must not apply the dialog behind the user's back.
  btn_apply->setAutoDefault(false);
  btn_cancel->setAutoDefault(false);
  row4->addWidget(btn_apply);
  row4->addWidget(btn_cancel);
  root->addLayout(row4);

  root->addWidget(new QLabel(QStringLiteral("※全ウィンドウに設定を反映したい場合は共通設定を変更してください"), this));

  // Connected after the combo box has been filled, so filling it does not call _sync_preview()
  // while the other controls are still missing.
  connect(combo_palette, &QComboBox::currentIndexChanged, this, [this] { _sync_preview(); });
  connect(check_reversed, &QCheckBox::stateChanged, this, [this] { _sync_preview(); });
  for (RadioPairWithText* pair : {min_pair, max_pair}) {
    if (!pair) continue;
    // textEdited is sent for the user's typing and not for setText().
    connect(pair->edit, &QLineEdit::textEdited, this, [this] { _sync_preview(); });
    for (QRadioButton* b : {pair->radio_top, pair->radio_bottom})
      connect(b, &QRadioButton::toggled, this, [this](bool checked) {
        // A switch toggles two buttons, one off and one on; reacting to the one turned on updates
        // the preview once.
        if (checked) _sync_preview();
      });
  }
  connect(btn_apply, &QPushButton::clicked, this, &ColorBarSettingsDialog::_on_apply_clicked);
  connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Can be called again with another row. Doubling then follows that row, but the range controls
// stay as they were built, because _allow_minmax is set in the constructor alone.
void ColorBarSettingsDialog::apply_values(const std::optional<SettingRowValues>& values) {
  const SettingRowValues rs = values.value_or(SettingRowValues{});
  const QString key = _trimmed_key();
  _fixed_doubled = rs.doubled || key == DIF;
  try {
    preview_bar->set_doubled(_fixed_doubled);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception in preview_bar.set_doubled"), e);
  }
  {
    // Blocked so that half-loaded controls do not reach the preview; the single _sync_preview()
    // after this block shows the finished state.
    auto guard = signals_blocked({combo_palette, check_reversed, min_pair ? min_pair->radio_top : nullptr,
                                  min_pair ? min_pair->radio_bottom : nullptr, min_pair ? min_pair->edit : nullptr,
                                  max_pair ? max_pair->radio_top : nullptr, max_pair ? max_pair->radio_bottom : nullptr,
                                  max_pair ? max_pair->edit : nullptr});
    palette_choices::select(combo_palette, rs.palette, _palette_names);
    check_reversed->setChecked(rs.reversed);
    if (min_pair) min_pair->load(rs.min_value);
    if (max_pair) max_pair->load(rs.max_value);
    // Without an automatic range there is nothing for "automatic" to mean.
    if (_allow_minmax && key != DIF && !_auto_minmax) {
      for (RadioPairWithText* pair : {min_pair, max_pair}) {
        if (!pair) continue;
        pair->radio_top->setText(QStringLiteral("自動（利用不可）"));
        pair->radio_top->setEnabled(false);
        // Comes after load(), so manual stands whatever load() selected, and the disabled choice
        // is not left checked.
        pair->set_manual(true);
      }
    }
  }
  _sync_preview();
}

// An end left unset means either automatic or manual with unusable text. _on_apply_clicked() tells
// the two apart by looking at the radio buttons again.
SettingRowValues ColorBarSettingsDialog::values() const {
  SettingRowValues v;
  v.palette = palette_choices::current(combo_palette, _palette_names);
  v.reversed = check_reversed->isChecked();
  v.doubled = _fixed_doubled;
  if (min_pair && max_pair) {
    if (min_pair->is_manual_selected()) v.min_value = min_pair->value();
    if (max_pair->is_manual_selected()) v.max_value = max_pair->value();
  }
  return v;
}

void ColorBarSettingsDialog::_sync_preview() {
  try {
    // Has to precede set_palette(), which is the call that rebuilds the stops with the new flag.
    preview_bar->set_doubled(_fixed_doubled);
    preview_bar->set_palette(palette_choices::current(combo_palette, _palette_names));
    preview_bar->set_reversed(check_reversed->isChecked());
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception in preview_bar.set_palette"), e);
  }
  const QString key = _trimmed_key();
  // A measured range is not passed on for "dif", even when the caller supplied one.
  const auto automatic = key == DIF ? std::nullopt : _auto_minmax;
  SettingRowValues ends;
  const auto manual_end = [](const RadioPairWithText* pair) -> std::optional<double> {
    if (!pair || !pair->is_manual_selected()) return std::nullopt;
    // The number the field shows, also beyond what may be applied (a value from the settings
    // file): the preview never shows another one.
    return pair->number();
  };
  ends.min_value = manual_end(min_pair);
  ends.max_value = manual_end(max_pair);
  const auto [mn, mx] = colorbar_scale_range(key, ends, automatic);
  // Kept apart from the palette step, so a failure there is logged and the range is still updated.
  try {
    preview_bar->set_scale_range(mn, mx, _unit);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception in preview_bar.set_scale_range"), e);
  }
}

// Refuses bad input with a message, the focus on the field concerned and the dialog still open.
// Missing numbers are dealt with first, then the order of the ends, which is compared when both
// are set: 3 and 3 is refused, 3 and 3.5 passes.
void ColorBarSettingsDialog::_on_apply_clicked() {
  const SettingRowValues v = values();
  if (min_pair && max_pair) {
    const auto fail = [this](const QString& text, RadioPairWithText* pair) {
      show_warning(this, INPUT_ERROR, text);
      pair->edit->setFocus();
    };
    if (min_pair->is_manual_selected() && !v.min_value) {
      fail(min_pair->manual_problem(QStringLiteral("最小値")), min_pair);
      return;
    }
    if (max_pair->is_manual_selected() && !v.max_value) {
      fail(max_pair->manual_problem(QStringLiteral("最大値")), max_pair);
      return;
    }
    if (v.min_value && v.max_value && *v.max_value <= *v.min_value) {
      fail(QStringLiteral("最大値が最小値より小さくなっています．最小値＜最大値となるようにしてください．"), max_pair);
      return;
    }
  }
  // Stored before accept(), so the values are there for whoever reacts to the accepted dialog.
  _result_values = v;
  accept();
}
