#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QRadioButton;

// An automatic/manual choice for one end of a range: two radio buttons, a number field that is
// enabled only for manual (and emptied when automatic is chosen) and a unit label. The field keeps
// whatever the user types: a text that is no decimal number within vmin … vmax is marked (and the
// dialogs refuse it when applying) rather than altered keystroke by keystroke, so that "-20.5"
// never turns into "-205" behind the user's back.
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
  // The field's decimal number, when it holds one within vmin … vmax.
  std::optional<double> value() const;
  // The field's decimal number, within vmin … vmax or not: what the field shows.
  std::optional<double> number() const;
  // Why the field cannot be applied as a manual end named `end` ("最小値"), in the words of the
  // dialogs' input errors; empty when it holds a number within vmin … vmax.
  QString manual_problem(const QString& end) const;
  // The field is marked: manual is selected and the text is not empty but no number.
  bool is_marked() const;
  // Manual with the value in the field, or automatic with an empty field; no signal of the field.
  void load(const std::optional<double>& v);
  // The field's text for a value: the shortest decimal that reads back, never an exponent.
  static QString value_text(double v);

 private:
  void _sync_edit();
  void _sync_mark();

  double _vmin;
  double _vmax;
  bool _marked = false;
};
