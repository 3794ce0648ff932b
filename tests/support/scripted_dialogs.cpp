/*
 * Takes the place of the program's dialogs in a test: a question is noted in _asked, then answered
 * from the front of the queue for its kind. Order therefore matters within a queue, not between
 * queues, and ask_custom and ask_roles draw on the same one. An empty queue fails the test through
 * qFail and gives a refusing answer, except for colours and OK-only notices, which need no script.
 * Progress boxes stay outside this scheme: they write their values straight into _progress_values
 * and deliver a cancel through the event loop.
 */
#include "scripted_dialogs.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTimer>

#include <QTest>

namespace {
// Gives a standard button as its numeric code, the same form that message() records:
// QMessageBox::Ok becomes "1024".
QString label_text(const ButtonLabel& l) {
  if (const auto* s = std::get_if<QString>(&l)) return *s;
  return QString::number(int(std::get<QMessageBox::StandardButton>(l)));
}

// A progress box that is shown, or will show itself when its timer fires.
bool progress_box_around() {
  // allWidgets lists hidden widgets too, and QProgressDialog keeps its show-delay timer as a
  // child, so a box still waiting to appear is found as well.
  for (QWidget* w : QApplication::allWidgets()) {
    auto* p = qobject_cast<QProgressDialog*>(w);
    if (!p) continue;
    if (p->isVisible()) return true;
    for (const QTimer* t : p->findChildren<QTimer*>())
      if (t->isActive()) return true;
  }
  return false;
}

// Shows a real notice, lets its event loop run for `ms`, then answers it; whether it could have
// been answered by the user at that moment.
bool hold_notice(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text, int ms) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  bool answerable = false;
  QTimer::singleShot(ms, &box, [&] {
    // Checked before done(), because closing the box ends its turn as the active modal widget.
    answerable = QApplication::activeModalWidget() == &box && !progress_box_around();
    box.done(QMessageBox::Ok);
  });
  box.exec();
  return answerable;
}
}  // namespace

int ScriptedDialogs::count(const QString& kind) const {
  int n = 0;
  for (const Asked& a : _asked) n += a.kind == kind;
  return n;
}

// A cancel set with cancel_progress_at but not yet handed to a box is not counted.
int ScriptedDialogs::pending() const {
  return int(_buttons.size() + _custom.size() + _files.size() + _dialogs.size() + _colors.size());
}

// Leaves the progress values, a waiting cancel and the two display settings as they are. Open
// progress boxes hold pointers into _progress_values, so emptying it here would leave them
// dangling.
void ScriptedDialogs::clear() {
  _asked.clear();
  _file_dialogs.clear();
  _buttons.clear();
  _custom.clear();
  _files.clear();
  _dialogs.clear();
  _colors.clear();
}

QMessageBox::StandardButton ScriptedDialogs::message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                     const QString& text, QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton) {
  Asked a{QStringLiteral("message"), icon, title, text, {}, {}};
  // Standard buttons are single bits, so doubling b visits each in turn: Ok | Cancel is recorded
  // as "1024" and "4194304".
  for (int b = QMessageBox::FirstButton; b <= QMessageBox::LastButton; b <<= 1)
    if (buttons.testFlag(QMessageBox::StandardButton(b))) a.buttons << QString::number(b);
  _asked.append(a);
  // A box with only OK needs no script: it is a notice.
  if (buttons == QMessageBox::Ok) {
    if (_hold_ms > 0) {
      // An index is kept because the notice's event loop may raise further questions, which append
      // to _asked and can move its items. The right side of the assignment runs first, so the item
      // is looked up after the box has closed.
      const qsizetype i = _asked.size() - 1;
      _asked[i].answerable = hold_notice(parent, icon, title, text, _hold_ms);
    }
    return QMessageBox::Ok;
  }
  if (_buttons.empty()) {
    QTest::qFail(qPrintable(QStringLiteral("unscripted message box: ") + title + QStringLiteral(" / ") + text),
                 __FILE__, __LINE__);
    return QMessageBox::No;
  }
  const auto b = _buttons.front();
  _buttons.pop_front();
  return b;
}

std::optional<ButtonLabel> ScriptedDialogs::ask_custom(QWidget*, const QString& title, const QString& text,
                                                       const QList<ButtonLabel>& labels) {
  Asked a{QStringLiteral("custom"), QMessageBox::Question, title, text, {}, {}};
  for (const ButtonLabel& l : labels) a.buttons << label_text(l);
  _asked.append(a);
  if (_custom.empty()) {
    QTest::qFail(qPrintable(QStringLiteral("unscripted question: ") + text), __FILE__, __LINE__);
    return std::nullopt;
  }
  auto r = _custom.front();
  _custom.pop_front();
  return r;
}

std::optional<QString> ScriptedDialogs::ask_roles(QWidget*, QMessageBox::Icon icon, const QString& title,
                                                  const QString& text, const QList<RoleButton>& buttons) {
  Asked a{QStringLiteral("custom"), icon, title, text, {}, {}};
  for (const RoleButton& b : buttons) a.buttons << b.text;
  _asked.append(a);
  if (_custom.empty()) {
    QTest::qFail(qPrintable(QStringLiteral("unscripted question: ") + text), __FILE__, __LINE__);
    return std::nullopt;
  }
  const auto r = _custom.front();
  _custom.pop_front();
  // A queued nullopt is a scripted dismissal: the caller gets the same result as from an empty
  // queue, but the test does not fail.
  if (!r) return std::nullopt;
  return label_text(*r);
}

std::optional<FileDialogAnswer> ScriptedDialogs::exec_file_dialog(QFileDialog& dialog) {
  _asked.append(
      Asked{QStringLiteral("file"), QMessageBox::NoIcon, dialog.windowTitle(), QString(), {}, dialog.nameFilters()});
  // Recorded before any answer is applied, so it shows what the program itself had set up.
  _file_dialogs.append(FileDialogSeen{dialog.directory().absolutePath(), dialog.selectedFiles()});
  if (_files.empty()) {
    QTest::qFail("unscripted file dialog", __FILE__, __LINE__);
    return std::nullopt;
  }
  // Moved out field by field: copying the whole optional trips GCC 12's maybe-uninitialized.
  const bool accepted = _files.front().has_value();
  FileDialogAnswer a = accepted ? std::move(*_files.front()) : FileDialogAnswer{};
  _files.pop_front();
  // Tested after the pop, so that a scripted cancel uses up its turn like any other answer.
  if (!accepted) return std::nullopt;
  return a;
}

int ScriptedDialogs::exec_dialog(QDialog& dialog) {
  _asked.append(Asked{QStringLiteral("dialog"), QMessageBox::NoIcon, dialog.windowTitle(), QString(), {}, {}});
  if (_dialogs.empty()) {
    QTest::qFail("unscripted dialog", __FILE__, __LINE__);
    return QDialog::Rejected;
  }
  // Taken off the queue before it is called, since working the dialog may open another one, which
  // must get the next entry.
  auto f = _dialogs.front();
  _dialogs.pop_front();
  return f(dialog);
}

QColor ScriptedDialogs::get_color(QWidget*, const QColor&, const QString& title) {
  _asked.append(Asked{QStringLiteral("color"), QMessageBox::NoIcon, title, QString(), {}, {}});
  // An invalid colour is also what Qt's own colour dialog returns on cancel.
  if (_colors.empty()) return QColor();
  const QColor c = _colors.front();
  _colors.pop_front();
  return c;
}

namespace {

// Records values; cancels once, from the event loop, when told to.
class ScriptedProgress : public ProgressBox {
 public:
  ScriptedProgress(QList<int>* values, std::optional<int> cancel_at, std::function<void()> on_cancel)
      : _values(values), _cancel_at(cancel_at), _on_cancel(std::move(on_cancel)), _guard(new QObject) {
    // A new box counts as standing at 0, so a cancel set for 0 is queued before the program
    // reports any value.
    _check(0);
  }
  void set_range(int) override {}
  void set_value(int value) override {
    _values->append(value);
    _check(value);
  }
  void set_label(const QString&) override {}

 private:
  // Fires at the first value that reaches the limit, even if it skips past it: with a limit of 30,
  // the values 10, 20, 45 cancel at 45. Clearing _cancel_at then makes later values return at
  // once, so the callback is queued a single time.
  void _check(int value) {
    if (!_cancel_at || value < *_cancel_at) return;
    _cancel_at.reset();
    // The guard goes with the box, so a cancel queued for a box already closed never runs.
    QTimer::singleShot(0, _guard.get(), [f = _on_cancel] {
      if (f) f();
    });
  }
  QList<int>* _values;
  std::optional<int> _cancel_at;
  std::function<void()> _on_cancel;
  std::unique_ptr<QObject> _guard;
};

}  // namespace

std::unique_ptr<ProgressBox> ScriptedDialogs::progress(QWidget* parent, const QString& label,
                                                       const QString& cancel_text, std::function<void()> on_cancel) {
  if (_real_progress) return DialogSeam::progress(parent, label, cancel_text, std::move(on_cancel));
  // Growing a deque at its end does not move its elements, so the pointers held by earlier boxes
  // stay valid.
  _progress_values.emplace_back();
  // The exchange hands the waiting cancel to this box and clears it, so the following box runs
  // uncancelled unless the test sets another. The box must not outlive this object, whose list it
  // writes to.
  return std::make_unique<ScriptedProgress>(&_progress_values.back(), std::exchange(_cancel_at, std::nullopt),
                                            std::move(on_cancel));
}
