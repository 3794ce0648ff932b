/*
 * Shows the program's message and question boxes, file dialogs, colour picker and progress boxes
 * through one replaceable DialogSeam object. The free functions fetch the seam in force with
 * dialogs() at the moment of the call, so one set by set_dialog_seam() answers them from then on.
 * The question methods run a modal loop and turn the pressed button back into the caller's own
 * label or text. A progress box has no loop of its own: its handle and its dialog have separate
 * lifetimes, and a shared counter decides how the dialog may be deleted.
 */
#include "qtutils.h"

#include "app_info.h"

#include <QAbstractButton>
#include <QColorDialog>
#include <QFileDialog>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

namespace {

// Made on first use, so it is ready whatever the order in which static objects are built. The
// reference to the pointer itself lets set_dialog_seam() swap what dialogs() hands out.
std::shared_ptr<DialogSeam>& current() {
  static std::shared_ptr<DialogSeam> seam = std::make_shared<DialogSeam>();
  return seam;
}

QString title_or_app(const QString& title) {
  return title.isEmpty() ? APP_NAME : title;
}

}  // namespace

QMessageBox::StandardButton DialogSeam::message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                const QString& text, QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  const int r = box.exec();
  return static_cast<QMessageBox::StandardButton>(r);
}

std::optional<ButtonLabel> DialogSeam::ask_custom(QWidget* parent, const QString& title, const QString& text,
                                                  const QList<ButtonLabel>& labels) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  // Parallel to `labels`: entry i is the button made for label i, so the answer can be found by
  // position.
  QList<QAbstractButton*> buttons;
  for (const ButtonLabel& l : labels) {
    if (const auto* s = std::get_if<QString>(&l))
      buttons.append(box.addButton(*s, QMessageBox::ActionRole));
    else
      buttons.append(box.addButton(std::get<QMessageBox::StandardButton>(l)));
  }
  box.exec();
  // indexOf() gives −1 for a button that is not in the list, such as the OK button QMessageBox
  // adds by itself when `labels` is empty.
  const int i = buttons.indexOf(box.clickedButton());
  if (i < 0) return std::nullopt;
  return labels.at(i);
}

std::optional<QString> DialogSeam::ask_roles(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                             const QString& text, const QList<RoleButton>& buttons) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
  QList<QAbstractButton*> added;
  for (const RoleButton& b : buttons) {
    QPushButton* pb = box.addButton(b.text, b.role);
    if (b.is_default) box.setDefaultButton(pb);
    added.append(pb);
  }
  box.exec();
  const int i = added.indexOf(box.clickedButton());
  // The button is found by position but answered by its text, so the caller can't tell two buttons
  // with the same text apart.
  if (i < 0) return std::nullopt;
  return buttons.at(i).text;
}

std::optional<FileDialogAnswer> DialogSeam::exec_file_dialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return FileDialogAnswer{dialog.selectedFiles(), dialog.selectedNameFilter()};
}

int DialogSeam::exec_dialog(QDialog& dialog) {
  return dialog.exec();
}

QColor DialogSeam::get_color(QWidget* parent, const QColor& initial, const QString& title) {
  return QColorDialog::getColor(initial, parent, title);
}

namespace {

class DialogProgressBox : public ProgressBox {
 public:
  DialogProgressBox(QWidget* parent, const QString& label, const QString& cancel_text, std::function<void()> on_cancel)
      : _dialog(new QProgressDialog(label, cancel_text, 0, 0, parent)) {
    _dialog->setWindowModality(Qt::WindowModal);
    _dialog->setMinimumDuration(DialogSeam::PROGRESS_MIN_DURATION_MS);
    // By default the dialog resets and hides itself when the value reaches the maximum. With both
    // switched off, reaching it changes nothing and a new range may follow.
    _dialog->setAutoClose(false);
    _dialog->setAutoReset(false);
    // The lambda holds its own share of the counter, because on_cancel may destroy this box while
    // the dialog is still emitting.
    QObject::connect(_dialog, &QProgressDialog::canceled, _dialog, [f = std::move(on_cancel), inside = _inside] {
      const Inside in(inside);
      if (f) f();
    });
  }
  ~DialogProgressBox() override {
    if (!_dialog) return;
    QProgressDialog* d = _dialog.data();
    // Cut first, so that a dialog left waiting for deleteLater() can't call on_cancel once the
    // handle is gone.
    d->disconnect();
    // The dialog arms a timer at its making that shows it once the minimum duration has passed;
    // reset() stops it. Without that, a box whose work ended early came up later by itself, over
    // the message that followed (whose own event loop does not run deleteLater), and blocked it.
    d->reset();
    d->hide();
    // Inside its own cancel or a value change that serves events, the dialog is still on the
    // stack: it goes later, hidden and with no timer left.
    if (*_inside > 0)
      d->deleteLater();
    else
      delete d;
  }
  void set_range(int maximum) override {
    if (_dialog) _dialog->setRange(0, maximum);
  }
  void set_value(int value) override {
    if (!_dialog) return;
    // A shown window-modal box serves events in setValue; this handle may be gone when it returns.
    const Inside in(_inside);
    // `in` keeps the counter alive by itself; no member may be used after this call.
    _dialog->setValue(value);
  }
  void set_label(const QString& text) override {
    if (_dialog) _dialog->setLabelText(text);
  }

 private:
  // Counts the calls into the dialog that are under way, so that it is never deleted inside one.
  struct Inside {
    explicit Inside(std::shared_ptr<int> count) : _count(std::move(count)) { ++*_count; }
    ~Inside() { --*_count; }
    std::shared_ptr<int> _count;
  };
  // Shared, because an Inside may outlive the box and must still find a counter to lower.
  std::shared_ptr<int> _inside = std::make_shared<int>(0);
  // The parent widget may delete the dialog first; the pointer then turns null and the methods
  // above do nothing.
  QPointer<QProgressDialog> _dialog;
};

}  // namespace

std::unique_ptr<ProgressBox> DialogSeam::progress(QWidget* parent, const QString& label, const QString& cancel_text,
                                                  std::function<void()> on_cancel) {
  return std::make_unique<DialogProgressBox>(parent, label, cancel_text, std::move(on_cancel));
}

DialogSeam& dialogs() {
  return *current();
}

void set_dialog_seam(std::shared_ptr<DialogSeam> seam) {
  // Destroys the old seam unless someone else holds it, so a reference from dialogs() mustn't be
  // kept across this call.
  current() = seam ? std::move(seam) : std::make_shared<DialogSeam>();
}

bool ask(const QString& msg, const QString& windowTitle) {
  return dialogs().message(nullptr, QMessageBox::Question, title_or_app(windowTitle), msg,
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) == QMessageBox::Yes;
}

std::optional<ButtonLabel> ask_with_custom_buttons(QWidget* parent, const QString& msg,
                                                   const QList<ButtonLabel>& btnLabels, const QString& windowTitle) {
  return dialogs().ask_custom(parent, title_or_app(windowTitle), msg, btnLabels);
}

void show_information(QWidget* parent, const QString& title, const QString& text) {
  dialogs().message(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
void show_warning(QWidget* parent, const QString& title, const QString& text) {
  dialogs().message(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
void show_critical(QWidget* parent, const QString& title, const QString& text) {
  dialogs().message(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

// The kind must match as well as the value: a label with the text "Yes" is not the button
// QMessageBox::Yes. Without an answer the result is false.
bool label_is(const std::optional<ButtonLabel>& answer, const QString& text) {
  if (!answer) return false;
  const auto* s = std::get_if<QString>(&*answer);
  return s && *s == text;
}
bool label_is(const std::optional<ButtonLabel>& answer, QMessageBox::StandardButton button) {
  if (!answer) return false;
  const auto* b = std::get_if<QMessageBox::StandardButton>(&*answer);
  return b && *b == button;
}
