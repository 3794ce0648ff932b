#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QCloseEvent;

// The start-up notice: terms of use and credit examples, until the user ticks it away.
class SplashDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SplashDialog(const QString& marker_path, QWidget* parent = nullptr);

  QCheckBox* check_box() const { return _check; }
  // Whether the marker at `marker_path` turns the notice off: a regular file does; nothing, or
  // anything else standing there (with one WARNING), does not.
  static bool turned_off(const QString& marker_path);
  static QString terms_url();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString _marker_path;
  QCheckBox* _check;
};
