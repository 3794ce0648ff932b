#pragma once

#include "location_model.h"
#include "session_file.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// A window's share of its stack's session: its locations, the chart's reference and model and its
// colour overrides, kept in the stack's file of the sessions folder and given back when the stack
// is shown again. Changes are written after DELAY_MS of quiet. Every window of one stack writes the
// same file, so a write merges (session_file::merge): what other windows stored stays, and what
// this window removed goes. The model must outlive the session.
class LocationSession : public QObject {
  Q_OBJECT

 public:
  static constexpr int DELAY_MS = 500;

  explicit LocationSession(LocationModel& model, QObject* parent = nullptr);
  ~LocationSession() override;

  // The parts of a session that live outside the model. The owner of the chart gives what the chart
  // holds while it is open (absent: no chart) and whether a session may be restored now.
  struct ChartState {
    std::optional<QString> reference_id;
    SeriesModelSpec model;
  };
  struct Hooks {
    std::function<QMap<QString, SettingRowValues>()> overrides;
    std::function<void(const QMap<QString, SettingRowValues>&)> apply_overrides;
  };
  void set_hooks(Hooks hooks) { _hooks = std::move(hooks); }
  void set_chart_state(std::function<std::optional<ChartState>()> state) { _chart_state = std::move(state); }
  void set_may_restore(std::function<bool()> may) { _may_restore = std::move(may); }

  // The folder of the session files (empty: sessions off). Removes what killed writes left there.
  void set_folder(const QString& folder);
  QString folder() const { return _folder; }
  // The stack shown now (its data folder; absent: none). A change pending for the stack shown so
  // far is written first; the new stack's session is restored once the event loop is back, when
  // the model is empty then.
  void set_data_dir(const std::optional<QString>& data_dir);
  std::optional<QString> path() const { return _path; }

  // Something the session holds changed.
  void changed();
  // Writes a pending change now. True when closing loses no location: there is none, or the file
  // holds every one of them.
  bool flush();
  bool locations_unsaved() { return !flush(); }
  // The window is closing: what is pending is written, and nothing after (the chart closed
  // silently, the model emptied) is taken for the user removing the locations.
  void end();
  // The chart went with its reference and model; later writes hold none.
  void chart_closed();
  // Runs `f` without taking what it changes for a change of the session.
  void quietly(const std::function<void()>& f);

  Session current() const;

 signals:
  // A write went through (true) or failed (false).
  void written(bool ok);
  // The model holds the stored locations; the rest of `session` is for the chart's owner to apply.
  // Emitted before the session takes changes again.
  void restored(const Session& session);

 private:
  void _write();
  void _restore();

  LocationModel& _model;
  Hooks _hooks;
  std::function<std::optional<ChartState>()> _chart_state;
  std::function<bool()> _may_restore;
  QString _folder;
  std::optional<QString> _data_dir;
  std::optional<QString> _path;
  QTimer _timer;
  // What this window last read from the file or wrote to it: its own changes are those since.
  Session _base;
  bool _dirty = false;
  bool _ok = false;  // the file holds every location of the model
  bool _ended = false;
  bool _quiet = false;
  // The chart's part while no chart holds it (restored before the chart was made).
  std::optional<QString> _reference_id;
  SeriesModelSpec _model_spec;
};
