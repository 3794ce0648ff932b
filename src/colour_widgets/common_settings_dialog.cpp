/*
 * Edits the settings shared by the windows, a background map and a table of colour rows, and saves
 * them to the settings file. The controls hold the state being edited: collect_settings() reads
 * them back, and _update_dirty() compares the result with _initial_settings, the baseline taken on
 * loading and after each successful save. Both apply buttons validate, save and accept; they
 * differ in the scope recorded for the caller. Closing with unsaved changes asks first.
 */
#include "common_settings_dialog.h"

#include "color_bar.h"
#include "log.h"
#include "palette_choices.h"
#include "qtutils.h"
#include "radio_pair_with_text.h"
#include "settings_file.h"
#include "signals_blocked.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <exception>

namespace {

const QString ALL_OPEN = QStringLiteral("all_open");
const QString FUTURE_ONLY = QStringLiteral("future_only");
const QString DISCARD = QStringLiteral("破棄して閉じる");
const QString BACK = QStringLiteral("戻る");

QLabel* header(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  l->setStyleSheet(QStringLiteral("font-weight: 600;"));
  return l;
}

}  // namespace

// The order matters: _connect() walks the widgets that _build() creates, and loading comes last,
// so that the first baseline is read from complete controls. A missing or unreadable file gives
// the defaults, so the dialog opens either way.
CommonSettingsDialog::CommonSettingsDialog(QWidget* parent, bool show_units)
    : QDialog(parent),
      _show_units(show_units),
      _map_options(DEFAULT_MAP_TYPE_OPTIONS()),
      _row_defs(DEFAULT_ROW_SPECS()) {
  _build();
  _connect();
  // The file, not the opening window's copy: windows may hold older settings or overrides.
  apply_settings(load_settings());
  adjustSize();
}

// Fills s2_rows in the order of _row_defs, and the other methods rely on it: one index serves a
// row's widgets, its definition and its slots.
void CommonSettingsDialog::_build() {
  setWindowTitle(QStringLiteral("共通設定[*]"));
  _palette_names = palette_choices::names();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(12, 12, 12, 12);
  root->setSpacing(24);

  // Background map.
  auto* box1 = new QGroupBox(QStringLiteral("■Orvelタイル"), this);
  auto* v1 = new QVBoxLayout(box1);
  v1->setContentsMargins(12, 12, 12, 12);
  v1->setSpacing(8);
  auto* line1 = new QHBoxLayout();
  line1->setSpacing(12);
  auto* radios = new QHBoxLayout();
  radios->setSpacing(10);
  s1_button_group = new QButtonGroup(this);
  s1_button_group->setExclusive(true);
  for (const QString& label : std::as_const(_map_options)) {
    auto* rb = new QRadioButton(label, box1);
    s1_button_group->addButton(rb);
    s1_radio_buttons.append(rb);
    radios->addWidget(rb);
  }
  // Makes sure that one map is chosen before any settings are loaded.
  if (!s1_radio_buttons.isEmpty()) s1_radio_buttons.first()->setChecked(true);
  radios->addStretch();
  line1->addLayout(radios, 1);
  s1_action_button = new QPushButton(QStringLiteral("タイル画像の\nキャッシュをクリア"), box1);
  s1_action_button->setAutoDefault(false);
  line1->addWidget(s1_action_button, 0, Qt::AlignRight);
  v1->addLayout(line1);
  root->addWidget(box1);

  // Colour scales.
  auto* box2 = new QGroupBox(QStringLiteral("■カラー設定"), this);
  auto* v2 = new QVBoxLayout(box2);
  v2->setContentsMargins(12, 12, 12, 12);
  v2->setSpacing(10);
  auto* note = new QLabel(
      QStringLiteral("※個別のビューアのカラーを変更したい場合は，ビューアウィンドウのカラーバーから設定してください．\n"
                     "※アプリケーションの初期設定に戻すときは「リセット」を押してください．"),
      box2);
  note->setWordWrap(true);
  v2->addWidget(note);
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(8);
  const QStringList headers = {QStringLiteral("画像種別"),
                               QStringLiteral("パレット選択"),
                               QStringLiteral("反転"),
                               QStringLiteral("最小値"),
                               QStringLiteral("最大値"),
                               QStringLiteral("カラーバーサンプル"),
                               QString()};
  for (int c = 0; c < headers.size(); ++c) grid->addWidget(header(headers[c], box2), 0, c);

  for (int i = 0; i < _row_defs.size(); ++i) {
    const SettingRowSpec& spec = _row_defs[i];
    // Grid row 0 holds the headers, so definition 0 lands in grid row 1.
    const int r = i + 1;
    RowWidgets w;
    w.layer_key = spec.id;
    w.label = new QLabel(spec.label, box2);
    grid->addWidget(w.label, r, 0);
    w.combo = new QComboBox(box2);
    palette_choices::fill_combo(w.combo, _palette_names);
    grid->addWidget(w.combo, r, 1);
    w.check = new QCheckBox(box2);
    grid->addWidget(w.check, r, 2, Qt::AlignCenter);
    // The first definition gets dashes instead of value fields, by its position and not by its
    // key. Other methods take a null min_pair or max_pair to mean such a row without a range.
    if (i == 0) {
      w.min_dash = new QLabel(QStringLiteral("-"), box2);
      w.max_dash = new QLabel(QStringLiteral("-"), box2);
      grid->addWidget(w.min_dash, r, 3, Qt::AlignVCenter);
      grid->addWidget(w.max_dash, r, 4, Qt::AlignVCenter);
    } else {
      const QString unit = _show_units ? spec.unit : QString();
      w.min_pair = new RadioPairWithText(QStringLiteral("自動"), QStringLiteral("手動"), unit, -1000000000, 1000000000,
                                         60, box2);
      w.max_pair = new RadioPairWithText(QStringLiteral("自動"), QStringLiteral("手動"), unit, -1000000000, 1000000000,
                                         60, box2);
      grid->addWidget(w.min_pair, r, 3);
      grid->addWidget(w.max_pair, r, 4);
      // Leads from a field that sends an event back to its row and to the end it edits.
      _maxmin_edit_map.insert(w.min_pair->edit, {i, End::Min});
      _maxmin_edit_map.insert(w.max_pair->edit, {i, End::Max});
      w.min_pair->edit->installEventFilter(this);
      w.max_pair->edit->installEventFilter(this);
    }
    w.color_bar = new ColorBar(DEFAULT_PALETTE, box2, spec.doubled);
    grid->addWidget(w.color_bar, r, 5);
    w.reset_button = new QPushButton(QStringLiteral("リセット"), box2);
    w.reset_button->setAutoDefault(false);
    grid->addWidget(w.reset_button, r, 6);
    s2_rows.append(w);
  }
  // The two value columns have weight 2 against 1 for the label and the palette; the columns with
  // 0 leave extra width to these four.
  const int stretch[] = {1, 1, 0, 2, 2, 0, 0};
  for (int c = 0; c < 7; ++c) grid->setColumnStretch(c, stretch[c]);
  v2->addLayout(grid);
  root->addWidget(box2);

  root->addStretch();

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  btn_left = new QPushButton(QStringLiteral("全ウィンドウに適用"), this);
  btn_mid = new QPushButton(QStringLiteral("次回ウィンドウから適用"), this);
  btn_right = new QPushButton(QStringLiteral("キャンセル"), this);
  // Return commits a value field; it must not press an apply button as well.
  for (QPushButton* b : {btn_left, btn_mid, btn_right}) {
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  root->addLayout(buttons);
}

// The slots capture the row index and not `w`, a reference that ends with its loop pass.
void CommonSettingsDialog::_connect() {
  connect(btn_left, &QPushButton::clicked, this, &CommonSettingsDialog::on_apply_all_clicked);
  connect(btn_mid, &QPushButton::clicked, this, &CommonSettingsDialog::on_apply_next_clicked);
  connect(btn_right, &QPushButton::clicked, this, &CommonSettingsDialog::on_cancel_clicked);
  for (QRadioButton* rb : std::as_const(s1_radio_buttons))
    connect(rb, &QRadioButton::toggled, this, [this] { _update_dirty(); });
  for (int i = 0; i < s2_rows.size(); ++i) {
    const RowWidgets& w = s2_rows[i];
    connect(w.combo, &QComboBox::currentIndexChanged, this, [this, i] {
      _sync_color_bar(i);
      _update_dirty();
    });
    connect(w.check, &QCheckBox::stateChanged, this, [this, i] {
      _sync_color_bar(i);
      _update_dirty();
    });
    connect(w.reset_button, &QPushButton::clicked, this, [this, i] { on_row_reset_clicked(i); });
    for (RadioPairWithText* pair : {w.min_pair, w.max_pair}) {
      if (!pair) continue;
      for (QRadioButton* b : {pair->radio_top, pair->radio_bottom})
        connect(b, &QRadioButton::toggled, this, [this](bool checked) {
          if (checked) _update_dirty();
        });
      connect(pair->edit, &QLineEdit::textEdited, this, [this] { _update_dirty(); });
      QLineEdit* edit = pair->edit;
      connect(edit, &QLineEdit::returnPressed, this, [this, edit] { _commit_edit(edit); });
    }
  }
}

// Makes loss of focus commit a value field, as Return does. The event goes on to the base class in
// either case, so the field still handles it.
bool CommonSettingsDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    if (auto* edit = qobject_cast<QLineEdit*>(watched); edit && _maxmin_edit_map.contains(edit)) _commit_edit(edit);
  }
  return QDialog::eventFilter(watched, event);
}

void CommonSettingsDialog::_commit_edit(QLineEdit* edit) {
  const auto it = _maxmin_edit_map.constFind(edit);
  if (it == _maxmin_edit_map.constEnd()) return;
  const RowWidgets& w = s2_rows[it->first];
  const RadioPairWithText* pair = it->second == End::Min ? w.min_pair : w.max_pair;
  // Text beside an automatic choice is not part of the collected settings, so it calls for no
  // comparison.
  if (pair && pair->is_manual_selected()) _update_dirty();
}

// Shows the given settings and makes them the baseline, which leaves the dialog unmodified. The
// baseline is read back from the controls instead of copied from `s`: when the map type matches no
// button, the first one is checked and the baseline names that one, so the difference does not
// count as a change by the user.
void CommonSettingsDialog::apply_settings(const CommonSettings& settings) {
  const CommonSettings s = settings.normalized();
  {
    // value() gives a null pointer for a position past the end, so a list shorter than five needs
    // no special case.
    auto guard = signals_blocked({s1_radio_buttons.value(0), s1_radio_buttons.value(1), s1_radio_buttons.value(2),
                                  s1_radio_buttons.value(3), s1_radio_buttons.value(4)});
    QRadioButton* target = s1_radio_buttons.value(0);
    for (QRadioButton* rb : std::as_const(s1_radio_buttons))
      if (rb->text() == s.map_type) target = rb;
    if (target) target->setChecked(true);
  }
  for (int i = 0; i < s2_rows.size(); ++i) {
    // Null when the settings have no row for this key; the controls then show default-constructed
    // values.
    const SettingRowValues* row = s.row(s2_rows[i].layer_key);
    _apply_row_settings(i, row ? *row : SettingRowValues{});
  }
  _initial_settings = collect_settings();
  _update_dirty();
}

// Loads one row with its signals blocked, so that half-loaded controls start neither a redraw nor
// a comparison. The caller has to run _update_dirty() afterwards, as apply_settings() and
// on_row_reset_clicked() do.
void CommonSettingsDialog::_apply_row_settings(int row_index, const SettingRowValues& rs) {
  RowWidgets& w = s2_rows[row_index];
  {
    auto guard =
        signals_blocked({w.combo, w.check, w.min_pair ? w.min_pair->radio_top : nullptr,
                         w.min_pair ? w.min_pair->radio_bottom : nullptr, w.min_pair ? w.min_pair->edit : nullptr,
                         w.max_pair ? w.max_pair->radio_top : nullptr, w.max_pair ? w.max_pair->radio_bottom : nullptr,
                         w.max_pair ? w.max_pair->edit : nullptr});
    palette_choices::select(w.combo, rs.palette, _palette_names);
    w.check->setChecked(rs.reversed);
    if (w.min_pair) w.min_pair->load(rs.min_value);
    if (w.max_pair) w.max_pair->load(rs.max_value);
  }
  // The slots of the combo box and the check box were blocked, so the sample is refreshed by hand.
  _sync_color_bar(row_index);
}

void CommonSettingsDialog::_sync_color_bar(int row_index) {
  const RowWidgets& w = s2_rows[row_index];
  w.color_bar->set_palette(palette_choices::current(w.combo, _palette_names));
  w.color_bar->set_reversed(w.check->isChecked());
}

// Reads the controls without judging the input. A manual end without a usable number comes out
// unset, just like an automatic one, which is why _validate_before_apply() has to run before the
// result is saved.
CommonSettings CommonSettingsDialog::collect_settings() const {
  CommonSettings s;
  // Stands if no button is checked; it is an empty string when there are no options.
  s.map_type = _map_options.value(0);
  for (const QRadioButton* rb : s1_radio_buttons)
    if (rb->isChecked()) {
      s.map_type = rb->text();
      break;
    }
  for (int i = 0; i < s2_rows.size(); ++i) {
    const RowWidgets& w = s2_rows[i];
    SettingRowValues v;
    const QString data = w.combo->currentData().toString();
    // An entry whose data is missing or blank counts as the default palette.
    v.palette = data.trimmed().isEmpty() ? DEFAULT_PALETTE : data;
    v.reversed = w.check->isChecked();
    // Doubling has no control here, so it comes from the definition, whatever a loaded row said.
    v.doubled = _row_defs[i].doubled;
    if (w.min_pair && w.min_pair->is_manual_selected()) v.min_value = w.min_pair->value();
    if (w.max_pair && w.max_pair->is_manual_selected()) v.max_value = w.max_pair->value();
    s.set_row(w.layer_key, v);
  }
  return s.normalized();
}

// Without a baseline the dialog counts as unmodified. Whole settings are compared, so taking a
// change back clears the mark: ticking and unticking a reversed box ends with _dirty false. The
// window flag shows or hides the mark at [*] in the title.
void CommonSettingsDialog::_update_dirty() {
  _dirty = _initial_settings && collect_settings() != *_initial_settings;
  setWindowModified(_dirty);
}

// Changes the controls of one row and nothing else; the file is written when an apply button is
// pressed. The baseline stays too, so a reset that alters the row marks the dialog as modified.
void CommonSettingsDialog::on_row_reset_clicked(int row_index) {
  if (row_index < 0 || row_index >= s2_rows.size()) return;
  const CommonSettings defaults = default_settings();
  const SettingRowValues* row = defaults.row(s2_rows[row_index].layer_key);
  _apply_row_settings(row_index, row ? *row : SettingRowValues{});
  _update_dirty();
}

// Goes through the rows from the top and stops at the first problem, with the focus on the field
// to correct. An automatic end needs no number: a manual minimum of 5 beside an automatic maximum
// passes. Two manual ends of 5 and 5 are refused, since the maximum has to be strictly larger.
bool CommonSettingsDialog::_validate_before_apply() {
  for (const RowWidgets& w : std::as_const(s2_rows)) {
    if (!w.min_pair || !w.max_pair) continue;
    const auto min_v = w.min_pair->value();
    const auto max_v = w.max_pair->value();
    const auto fail = [this, &w](const QString& text, RadioPairWithText* pair) {
      show_warning(this, QStringLiteral("入力エラー"), w.label->text() + text);
      pair->edit->setFocus();
      return false;
    };
    const bool min_manual = w.min_pair->is_manual_selected();
    const bool max_manual = w.max_pair->is_manual_selected();
    if (min_manual && !min_v)
      return fail(QStringLiteral(" の") + w.min_pair->manual_problem(QStringLiteral("最小値")), w.min_pair);
    if (max_manual && !max_v)
      return fail(QStringLiteral(" の") + w.max_pair->manual_problem(QStringLiteral("最大値")), w.max_pair);
    // Both values can be read here, because a manual end without a number has already returned
    // above.
    if (min_manual && max_manual && *max_v <= *min_v)
      return fail(QStringLiteral(" の最大値が最小値より小さくなっています．最小値＜最大値となるようにしてください．"),
                  w.max_pair);
  }
  return true;
}

// Returning false means that the user has seen a message, the baseline has not moved and the
// dialog stays open for another try.
bool CommonSettingsDialog::_save_current_settings() {
  if (!_validate_before_apply()) return false;
  const CommonSettings s = collect_settings();
  try {
    save_settings(s);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Saving the common settings failed"), e);
    show_critical(this, QStringLiteral("保存エラー"),
                  QStringLiteral("設定ファイルの保存に失敗しました．\n") + SETTINGS_PATH() + QStringLiteral("\n\n") +
                      QString::fromLocal8Bit(e.what()));
    return false;
  }
  // Reached after a successful write alone. The saved state becomes the baseline, which clears the
  // modified mark and is what result_settings() hands out.
  _initial_settings = s;
  _update_dirty();
  return true;
}

void CommonSettingsDialog::on_apply_all_clicked() {
  // Stored before the save; after a failed one, the next apply click sets it anew.
  _apply_scope = ALL_OPEN;
  if (_save_current_settings()) accept();
}

void CommonSettingsDialog::on_apply_next_clicked() {
  _apply_scope = FUTURE_ONLY;
  if (_save_current_settings()) accept();
}

void CommonSettingsDialog::on_cancel_clicked() {
  // Goes through closeEvent(), so unsaved changes are asked about there.
  close();
}

// Gives the baseline, so edits that were not saved are left out.
CommonSettings CommonSettingsDialog::result_settings() const {
  return _initial_settings ? *_initial_settings : collect_settings();
}

QString CommonSettingsDialog::result_apply_scope() const {
  // Applies when no apply button has been pressed.
  return _apply_scope.value_or(FUTURE_ONLY);
}

// True when closing may go on: at once without changes, otherwise for the discard button alone. A
// question that ends without an answer counts as going back.
bool CommonSettingsDialog::_confirm_discard() {
  if (!_dirty) return true;
  const auto answer =
      dialogs().ask_roles(this, QMessageBox::Question, QStringLiteral("確認"),
                          QStringLiteral("未保存の変更があります．破棄して閉じますか？"),
                          {{DISCARD, QMessageBox::DestructiveRole, false}, {BACK, QMessageBox::RejectRole, true}});
  return answer && *answer == DISCARD;
}

void CommonSettingsDialog::closeEvent(QCloseEvent* event) {
  if (!_discard_confirmed && !_confirm_discard()) {
    // An ignored close event keeps the window open with its edits.
    event->ignore();
    return;
  }
  // QDialog turns the close into reject(), which must not ask a second time.
  _discard_confirmed = true;
  QDialog::closeEvent(event);
  // Cleared again so that the confirmation covers this one close, and a dialog shown later asks
  // about its own changes.
  _discard_confirmed = false;
}

// Escape comes here directly with _discard_confirmed false, so the question is asked here. On the
// way from closeEvent() the flag is true and the question is skipped.
void CommonSettingsDialog::reject() {
  if (!_discard_confirmed && !_confirm_discard()) return;
  QDialog::reject();
}
