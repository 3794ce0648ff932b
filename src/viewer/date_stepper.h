#pragma once

#include <QString>
#include <QWidget>

class LayerDocument;
class QDoubleSpinBox;
class QLabel;
class QSlider;
class QTimer;
class QToolButton;

// The date control of a window showing a time-series stack: a slider over the stack's dates with
// the date shown beside it, play/pause at a chosen pace, and ←/→ on a watched widget. The dates and
// the one shown are the document's: a step is asked of it, and the control shows what it shows.
class DateStepper : public QWidget {
  Q_OBJECT

 public:
  explicit DateStepper(LayerDocument* document, QWidget* parent = nullptr);

  int count() const;
  int index() const;
  // Asks for date `i` (clamped) by `date_asked`; true when the document shows it then.
  bool set_index(int i);
  bool step(int delta) { return set_index(index() + delta); }

  void play();
  void pause();
  bool playing() const;
  // Seconds between two steps while playing.
  double pace() const;
  void set_pace(double seconds);

  // ←/→ step while `w` has the focus; other keys go on as before.
  void watch_keys(QWidget* w);

  // The parts a user works with.
  QSlider* slider() const { return _slider; }
  QLabel* date_label() const { return _date_label; }
  QToolButton* play_button() const { return _play_button; }

 signals:
  // The user chose date `index` (slider, keys, play): whoever owns the document shows it.
  void date_asked(int index);
  void playing_changed(bool playing);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The slider and the label as the document's dates and index are.
  void _show_document();
  void _tick();
  LayerDocument* _doc;
  QSlider* _slider = nullptr;
  QLabel* _date_label = nullptr;
  QToolButton* _play_button = nullptr;
  QDoubleSpinBox* _pace_box = nullptr;
  QTimer* _timer = nullptr;
};

// "20230201" → "2023-02-01"; other texts unchanged.
QString date_text(const QString& yyyymmdd);
