#pragma once

#include "common_settings.h"
#include "row_widgets.h"
#include "setting_row_spec.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QButtonGroup;
class QLineEdit;
class QPushButton;
class QRadioButton;

// The application-wide settings: background map type and the colour scale of the six product
// kinds. It always starts from the settings file (never from a window's copy), saves the
// file itself, and hands back the saved settings with the scope they are meant for.
class CommonSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  enum class End { Min, Max };

  explicit CommonSettingsDialog(QWidget* parent = nullptr, bool show_units = true);

  void apply_settings(const CommonSettings& settings);
  // What the controls express now, normalised.
  CommonSettings collect_settings() const;
  void on_row_reset_clicked(int row_index);
  void on_apply_all_clicked();
  void on_apply_next_clicked();
  void on_cancel_clicked();
  // The saved settings, or the collected ones when nothing was loaded or saved.
  CommonSettings result_settings() const;
  // "all_open" or "future_only" (the latter when no apply button was used).
  QString result_apply_scope() const;

  bool is_dirty() const { return _dirty; }
  bool show_units() const { return _show_units; }

  QList<QRadioButton*> s1_radio_buttons;
  QButtonGroup* s1_button_group = nullptr;
  QPushButton* s1_action_button = nullptr;
  QList<RowWidgets> s2_rows;
  QPushButton* btn_left = nullptr;
  QPushButton* btn_mid = nullptr;
  QPushButton* btn_right = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Escape: the same confirmation as closing, so that edits are never dropped silently.
  void reject() override;

 private:
  void _build();
  void _connect();
  void _apply_row_settings(int row_index, const SettingRowValues& rs);
  void _sync_color_bar(int row_index);
  void _update_dirty();
  void _commit_edit(QLineEdit* edit);
  bool _validate_before_apply();
  bool _save_current_settings();
  // True when closing may go ahead: nothing unsaved, or the user chose to discard.
  bool _confirm_discard();

  bool _show_units;
  QStringList _map_options;
  QList<SettingRowSpec> _row_defs;
  QStringList _palette_names;
  QHash<QLineEdit*, std::pair<int, End>> _maxmin_edit_map;
  std::optional<CommonSettings> _initial_settings;
  std::optional<QString> _apply_scope;
  bool _dirty = false;
  bool _discard_confirmed = false;
};
