// Viewer window: the exact whole-band figures of large files. A band read windowed needs a pass
// over its file for the amplitude's mean and the value layer's range, seconds on a wide-swath
// product; the window draws at once with the figures of a small sample of the band, computes the
// exact ones on the work pool with a mark in the status bar meanwhile, then draws again.
#include "exact_figures.h"
#include "log.h"
#include "viewer.h"

#include <QLabel>
#include <QTimer>

#include <exception>

void Viewer::_want_exact_figures() {
  _doc->want_exact_figures();
  _show_figures_progress(_doc->figures().percent());
}

void Viewer::_show_figures_progress(int percent) {
  const bool on = _doc->figures().running();
  if (on)
    _figures_mark->setText((_doc->figures().computing(render_kernels::Figure::Mean)
                                ? QStringLiteral("明るさを計算中… %1%")
                                : QStringLiteral("色の範囲を計算中… %1%"))
                               .arg(percent));
  _figures_mark->setVisible(on);
}

void Viewer::_exact_figures_in() {
  if (_closed) return;
  // A pass reads the renderings until it ends (one begun from a nested event loop): draw after it.
  if (uv) {
    QTimer::singleShot(50, this, &Viewer::_exact_figures_in);
    return;
  }
  _show_figures_progress(100);
  if (!tifdata.provisional() && !_range_provisional) return;
  MLOG_INFO(QStringLiteral("Exact figures computed; drawn again: %1").arg(windowTitle()));
  try {
    _render_exact();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}

void Viewer::_settle_figures() {
  const auto pending = tifdata.pending_figures();
  if (pending.empty() && !tifdata.provisional() && !_range_provisional) return;
  // A pass under way for the same figure is waited for, not made twice.
  for (const TifData::PendingFigure& f : pending) render_kernels::compute_figure(f.band, f.figure);
  _render_exact();
}

void Viewer::_render_exact() {
  _range_provisional = false;
  // The colour scale asks for the automatic range again (a sample's was not remembered) and
  // renders with it; a layer without a colour-scale row is rendered with its last options.
  update_settings();
  if (!tifdata.provisional()) return;
  _doc->render(tifdata.render_options());
  _clear_canvas();
  update_view();
}
