#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QString>

class QLabel;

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
