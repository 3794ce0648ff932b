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
  static QString terms_url();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString _marker_path;
  QCheckBox* _check;
};
