#pragma once

#include <QString>
#include <QWidget>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QRadioButton;

// An automatic/manual choice for one end of a range: two radio buttons, an integer field that is
// enabled only for manual (and emptied when automatic is chosen) and a unit label.
class RadioPairWithText : public QWidget {
  Q_OBJECT

 public:
  explicit RadioPairWithText(const QString& top_text = QStringLiteral("自動"),
                             const QString& bottom_text = QStringLiteral("手動"),
                             const QString& unit = QStringLiteral("cm"), int vmin = -1000000000, int vmax = 1000000000,
                             int edit_width = 60, QWidget* parent = nullptr);

  QRadioButton* radio_top = nullptr;     // automatic
  QRadioButton* radio_bottom = nullptr;  // manual
  QButtonGroup* radio_group = nullptr;
  QLineEdit* edit = nullptr;
  QLabel* label = nullptr;

  void set_unit(const QString& unit);
  bool is_manual_selected() const;
  void set_manual(bool manual);
  // The field's text, trimmed.
  QString text() const;

 private:
  void _sync_edit();
};
