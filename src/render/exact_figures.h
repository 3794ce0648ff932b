#pragma once

#include "render_kernels.h"
#include "tifdata.h"
#include "work_pool.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

// The passes over large files that give the exact whole-band figures of a window's windowed layers
// (the amplitude's mean, a value layer's range), on the work pool while the window already shows a
// picture made with provisional figures. Each figure is kept with its band (computed once); this
// class only says when the figures a window waits for are in, and how far the passes are.
//
// Each pass holds a copy of its band, which keeps the file open: a window may replace or drop its
// layers while a pass runs. A pass no longer wanted is stopped at its next strip and its result
// forgotten; the destructor stops every pass and waits for those running (a strip at most).
class ExactFigures : public QObject {
  Q_OBJECT

 public:
  using Pending = TifData::PendingFigure;
  // Makes one figure; returns false when `progress` stopped it.
  using Pass = std::function<bool(const RasterBand& band, render_kernels::Figure figure,
                                  const render_kernels::Progress& progress)>;

  // Without a pass, render_kernels::compute_figure.
  explicit ExactFigures(QObject* parent = nullptr, Pass pass = {});
  ~ExactFigures() override;

  // The pass for figures queued from now on (tests hold it to look at the window meanwhile).
  void set_pass(Pass pass) { _pass = std::move(pass); }

  // The figures wanted from now on: passes for figures not among them are stopped, those already
  // under way go on, the others are queued on the pool. `finished` follows once all are in.
  void want(const std::vector<Pending>& figures);
  // Stops the passes for figures not among `figures`, and queues nothing.
  void retain(const std::vector<Pending>& figures);
  // Whether figures are wanted that are not in yet.
  bool running() const;
  // Whether `figure` is among them.
  bool computing(render_kernels::Figure figure) const;
  // How far the wanted passes are together, 0–100.
  int percent() const;

 signals:
  // While passes run, at a pace a person can follow.
  void progress(int percent);
  // Every wanted figure is in (on its band).
  void finished();

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<double> fraction{0};
  };
  struct Entry {
    Pending figure;
    std::shared_ptr<Shared> shared;
    WorkPool::Task task;
  };
  void _stop(Entry& e);
  void _check();
  void _reap();

  Pass _pass;
  QTimer* _timer;
  std::vector<Entry> _wanted;
  // Passes stopped while running: waited for by the destructor only (they end at their next strip).
  std::vector<Entry> _leaving;
};
