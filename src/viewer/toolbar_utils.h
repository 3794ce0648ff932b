#pragma once

#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QList>
#include <QString>

class QLabel;

// The pop-up under a toolbar button: a frameless Qt pop-up (it closes when the user clicks
// outside it) with a raised panel frame. `closed` is emitted every time it is hidden, whatever
// hid it.
class ToolPopup : public QFrame {
  Q_OBJECT

 public:
  explicit ToolPopup(QWidget* parent = nullptr);

 signals:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;
};

// The help dialog of the toolbar: one row per button (icon, title, text), then the version and
// copyright lines and a Close button.
class ToolbarHelpDialog : public QDialog {
  Q_OBJECT

 public:
  struct Item {
    QString title;
    QIcon icon;
    QString text;
  };

  ToolbarHelpDialog(QWidget* parent, const QString& title, const QList<Item>& items);

  // The two-line text labels of the rows, in order (tests read them).
  const QList<QLabel*>& text_labels() const { return _text_labels; }
  const QList<QLabel*>& icon_labels() const { return _icon_labels; }

 private:
  QList<QLabel*> _text_labels;
  QList<QLabel*> _icon_labels;
};
