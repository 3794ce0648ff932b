#pragma once

#include <QFrame>
#include <QMetaType>
#include <QString>

#include <optional>

class QLabel;
class QPushButton;
class Switch;
class Toggle;

// The layer switch panel of a viewer window: one row each for the phase layer, the amplitude
// layer and the background map, with an on/off switch; the layer rows also carry a "multiply"
// toggle and a button to load a file. Its status decides what the view shows and how it is
// blended with the map.
class SpecialMenu : public QFrame {
  Q_OBJECT

 public:
  struct Layer {
    bool on = false;          // the layer is shown
    bool multiplied = false;  // the layer is multiplied
    bool operator==(const Layer&) const = default;
  };
  struct Status {
    Layer phase;
    Layer amp;
    bool orvel = false;  // the background map is shown
    bool operator==(const Status&) const = default;
  };

  static constexpr int PANEL_WIDTH = 560;
  static constexpr int PANEL_HEIGHT = 200;
  static inline const QString DEFAULT_MAP_NAME = QStringLiteral("標準地図");

  explicit SpecialMenu(QWidget* parent = nullptr);

  // The panel's size is fixed; the pop-up page that holds it sizes itself by this hint.
  QSize sizeHint() const override;

  void set_phase_label(const QString& path);
  void set_amp_label(const QString& path);
  // Back to the state before any amplitude layer was loaded (the layer was taken out).
  void clear_amp_label();
  // Each given argument replaces the kept value; the label shows both.
  void set_map_label(const std::optional<QString>& map_name = std::nullopt,
                     const std::optional<bool>& is_online = std::nullopt);
  void enable_load(bool flag);
  Status status() const;
  // Steps through amplitude alone, phase alone, phase over amplitude.
  void next();

  QString map_name() const { return _map_name; }
  bool is_online() const { return _is_online; }

  // Rows: phase (s1, t1, l1, b1), amplitude (s2, t2, l2, b2), map (s3, l3). The window connects
  // b1 and b2 to loading a file.
  Switch* s1 = nullptr;
  Switch* s2 = nullptr;
  Switch* s3 = nullptr;
  Toggle* t1 = nullptr;
  Toggle* t2 = nullptr;
  QLabel* l1 = nullptr;
  QLabel* l2 = nullptr;
  QLabel* l3 = nullptr;
  QPushButton* b1 = nullptr;
  QPushButton* b2 = nullptr;

 signals:
  void status_changed(const SpecialMenu::Status& status);

 private:
  void _emit_status();

  QString _map_name = DEFAULT_MAP_NAME;
  bool _is_online = true;
};

Q_DECLARE_METATYPE(SpecialMenu::Status)
