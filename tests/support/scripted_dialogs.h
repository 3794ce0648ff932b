#pragma once

#include "qtutils.h"

#include <QDialog>
#include <QFileDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Answers every question of the program from a script and records what was asked, so that no
// test blocks on a modal loop. Unscripted questions fail the test and get a "No"/cancel answer.
class ScriptedDialogs : public DialogSeam {
 public:
  struct Asked {
    QString kind;  // "message", "custom", "file", "dialog", "color"
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QStringList buttons;  // texts, or standard-button codes as numbers
    QStringList filters;  // file dialogs
    // Notices held open (hold_notices): when it was answered, the box was the one the user could
    // answer (the active modal window), with no progress box shown or still to show.
    bool answerable = true;
  };

  // Queue answers in the order the questions will come.
  void push_button(QMessageBox::StandardButton b) { _buttons.push_back(b); }
  void push_custom(std::optional<ButtonLabel> l) { _custom.push_back(std::move(l)); }
  void push_file(std::optional<FileDialogAnswer> a) { _files.push_back(std::move(a)); }
  // Custom dialogs: a function that may work the dialog and returns its result code.
  void push_dialog(std::function<int(QDialog&)> f) { _dialogs.push_back(std::move(f)); }
  void push_color(QColor c) { _colors.push_back(c); }

  // Progress boxes: the user cancels the next one once its value reaches `value` (0: as soon as it
  // appears); the cancel arrives from the event loop, as a click would.
  void cancel_progress_at(int value) { _cancel_at = value; }
  // Values each progress box was given, in order (one list per box). Progress boxes are not
  // questions: they are not listed in asked().
  const std::deque<QList<int>>& progress_values() const { return _progress_values; }
  // Progress boxes are the program's real ones (QProgressDialog, with its own show timer and
  // modality); nothing is recorded of them and cancel_progress_at does not apply.
  void use_real_progress() { _real_progress = true; }
  // Notices (boxes with only OK) are shown as real boxes and answered after `ms` of their own event
  // loop, as a person reading them would; each records whether it could be answered then.
  void hold_notices(int ms) { _hold_ms = ms; }

  const QList<Asked>& asked() const { return _asked; }
  // Per file dialog, in order: the folder it opened in and the file it proposed.
  struct FileDialogSeen {
    QString directory;
    QStringList selected;
  };
  const QList<FileDialogSeen>& file_dialogs() const { return _file_dialogs; }
  int count(const QString& kind) const;
  // Answers still queued (a test usually expects none to be left).
  int pending() const;
  void clear();

  QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button) override;
  std::optional<ButtonLabel> ask_custom(QWidget* parent, const QString& title, const QString& text,
                                        const QList<ButtonLabel>& labels) override;
  // Answered from the same queue as ask_custom (push_custom with the button's text).
  std::optional<QString> ask_roles(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                   const QList<RoleButton>& buttons) override;
  std::optional<FileDialogAnswer> exec_file_dialog(QFileDialog& dialog) override;
  int exec_dialog(QDialog& dialog) override;
  QColor get_color(QWidget* parent, const QColor& initial, const QString& title) override;
  std::unique_ptr<ProgressBox> progress(QWidget* parent, const QString& label, const QString& cancel_text,
                                        std::function<void()> on_cancel) override;

 private:
  QList<Asked> _asked;
  QList<FileDialogSeen> _file_dialogs;
  std::deque<QMessageBox::StandardButton> _buttons;
  std::deque<std::optional<ButtonLabel>> _custom;
  std::deque<std::optional<FileDialogAnswer>> _files;
  std::deque<std::function<int(QDialog&)>> _dialogs;
  std::deque<QColor> _colors;
  std::optional<int> _cancel_at;
  std::deque<QList<int>> _progress_values;
  bool _real_progress = false;
  int _hold_ms = 0;
};

// Installs a fresh ScriptedDialogs for the life of the guard.
class ScopedDialogs {
 public:
  ScopedDialogs() : _seam(std::make_shared<ScriptedDialogs>()) { set_dialog_seam(_seam); }
  ~ScopedDialogs() { set_dialog_seam(nullptr); }
  ScriptedDialogs* operator->() { return _seam.get(); }
  ScriptedDialogs& operator*() { return *_seam; }

 private:
  std::shared_ptr<ScriptedDialogs> _seam;
};
