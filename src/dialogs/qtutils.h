#pragma once

#include <QColor>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QDialog;
class QFileDialog;
class QWidget;

// A button of a question box: a text (action-role push button) or a standard button code.
using ButtonLabel = std::variant<QString, QMessageBox::StandardButton>;

// A button of a question box whose role matters (destructive, reject...); one may be the default.
struct RoleButton {
  QString text;
  QMessageBox::ButtonRole role = QMessageBox::ActionRole;
  bool is_default = false;
};

struct FileDialogAnswer {
  QStringList files;
  QString selected_filter;
};

// The progress box of a long operation that goes on in the event loop (it never runs a modal loop
// of its own). The user's cancel arrives through the callback given when it was made.
class ProgressBox {
 public:
  virtual ~ProgressBox() = default;
  // A maximum of 0 shows a busy indicator.
  virtual void set_range(int maximum) = 0;
  virtual void set_value(int value) = 0;
  virtual void set_label(const QString& text) = 0;
};

// Every modal question, message and dialog of the program passes through this one seam so that
// tests can answer them without a real modal loop. The default implementation shows Qt dialogs.
class DialogSeam {
 public:
  virtual ~DialogSeam() = default;

  // A message box with standard buttons; returns the button pressed (NoButton if closed).
  virtual QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button);
  // A question box with the given buttons in order; the element pressed, or nothing.
  virtual std::optional<ButtonLabel> ask_custom(QWidget* parent, const QString& title, const QString& text,
                                                const QList<ButtonLabel>& labels);
  // A question box with buttons of given roles; the text of the button pressed, or nothing.
  virtual std::optional<QString> ask_roles(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                           const QString& text, const QList<RoleButton>& buttons);
  // Runs a prepared file dialog modally; the chosen files and filter when accepted.
  virtual std::optional<FileDialogAnswer> exec_file_dialog(QFileDialog& dialog);
  // Runs any other prepared modal dialog; its result code.
  virtual int exec_dialog(QDialog& dialog);
  // A colour picker; an invalid colour when cancelled.
  virtual QColor get_color(QWidget* parent, const QColor& initial, const QString& title);
  // A progress box over `parent` (window-modal, shown only if the operation lasts); closed when
  // the handle goes. `on_cancel` runs when the user cancels.
  static constexpr int PROGRESS_MIN_DURATION_MS = 300;
  virtual std::unique_ptr<ProgressBox> progress(QWidget* parent, const QString& label, const QString& cancel_text,
                                                std::function<void()> on_cancel);
};

// The seam in force. Tests install their own and restore the default with nullptr.
DialogSeam& dialogs();
void set_dialog_seam(std::shared_ptr<DialogSeam> seam);

// Yes/No question without a parent; true only for Yes.
bool ask(const QString& msg, const QString& windowTitle = QString());
// Question with custom buttons over `parent`; the label pressed, or nothing when closed without one.
std::optional<ButtonLabel> ask_with_custom_buttons(QWidget* parent, const QString& msg,
                                                   const QList<ButtonLabel>& btnLabels,
                                                   const QString& windowTitle = QString());

// The three message boxes with a single OK button.
void show_information(QWidget* parent, const QString& title, const QString& text);
void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_critical(QWidget* parent, const QString& title, const QString& text);

bool label_is(const std::optional<ButtonLabel>& answer, const QString& text);
bool label_is(const std::optional<ButtonLabel>& answer, QMessageBox::StandardButton button);
