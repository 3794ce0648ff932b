#include "layer_document.h"

#include "colour_scale_rule.h"
#include "exact_figures.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

DateFrame read_date_frame(const QString& path, std::stop_token stop) {
  DateFrame f;
  f.path = path;
  QString err;
  const auto opened = TifData::open(path, &err);
  if (!opened) {
    f.error = err;
    return f;
  }
  f.aff = opened->aff;
  f.crs = opened->crs;
  f.rows = opened->rows;
  f.cols = opened->cols;
  f.band = TifData::band_of(*opened, 1, &err, std::move(stop));
  if (!f.band) f.error = err;
  return f;
}

// ---- read-ahead ----------------------------------------------------------------------------------

// Written by the pool's task, read only after the task has been waited for.
struct DateReadAhead::Slot {
  DateFrame frame;
};

DateReadAhead::DateReadAhead(Reader reader) : _reader(std::move(reader)) {}

DateReadAhead::~DateReadAhead() {
  clear();
}

void DateReadAhead::clear() {
  // A read nobody started is dropped; one running is stopped and let end (it fills its own slot
  // only), which takes a row of blocks at most.
  if (_task.valid() && !_task.cancel()) {
    _stop.request_stop();
    _task.wait();
  }
  _task = {};
  _slot.reset();
  _path.clear();
}

void DateReadAhead::request(const QString& path) {
  if (path == _path) return;
  clear();
  if (path.isEmpty()) return;
  _path = path;
  _slot = std::make_shared<Slot>();
  _stop = std::stop_source();
  _task = WorkPool::shared().submit(
      [slot = _slot, reader = _reader, path, stop = _stop.get_token()] { slot->frame = reader(path, stop); });
}

DateFrame DateReadAhead::take(const QString& path) {
  if (!_path.isEmpty() && path == _path) {
    _task.wait();
    const std::shared_ptr<Slot> slot = std::exchange(_slot, nullptr);
    _task = {};
    _path.clear();
    return std::move(slot->frame);
  }
  clear();
  return _reader(path, {});
}

// ---- the colour scale's layer --------------------------------------------------------------------

ColourScaleTarget resolve_colour_scale(const LayerSwitches& status, const TifData& layers) {
  ColourScaleTarget t;
  if (!layers.has_render()) return t;
  const auto path_of = [](const QString& p) { return p.isEmpty() ? std::nullopt : std::optional<QString>(p); };
  const std::optional<QString> phase = path_of(layers.phspath), amp = path_of(layers.amppath);
  if (status.phase_on) {
    t.image_path = phase ? phase : amp;
    t.kind = layers.phsfilt;
  } else if (status.amp_on) {
    t.image_path = amp ? amp : phase;
    t.kind = layers.ampfilt;
  } else {
    t.image_path = phase ? phase : amp;
    t.kind = layers.phsfilt ? layers.phsfilt : layers.ampfilt;
  }
  t.layer_key = colour_scale_rule::layer_key_from_filter(t.kind);
  if (!t.layer_key) t.layer_key = colour_scale_rule::layer_key_from_path(t.image_path);
  return t;
}

// ---- the document --------------------------------------------------------------------------------

LayerDocument::LayerDocument(QObject* parent) : QObject(parent), _figures(new ExactFigures(this)) {
  // The first picture of a large file is drawn at once with figures of a sample of it; the exact
  // ones follow from the work pool (want_exact_figures).
  _layers.set_figures(render_kernels::Figures::Provisional);
}

LayerDocument::~LayerDocument() {
  stop();
}

LoadResult LayerDocument::load_amp(const std::optional<QString>& path) {
  LoadResult r = _layers.load_amp(path);
  if (r.amp_path) emit rendering_changed();
  return r;
}

LoadResult LayerDocument::load_phase(const std::optional<QString>& path) {
  LoadResult r = _layers.load_phase(path);
  if (r.phs_path) emit rendering_changed();
  return r;
}

LoadResult LayerDocument::load_drop(const QString& path) {
  LoadResult r = _layers.load_drop(path);
  if (r.amp_path || r.phs_path) emit rendering_changed();
  return r;
}

void LayerDocument::drop_amp() {
  _layers.amp.reset();
  _layers.amppath.clear();
  _layers.ampfilt.reset();
}

void LayerDocument::render(const RenderOptions& options) {
  if (!_layers.has_render()) return;
  _layers.prepare_data(options);
  emit rendering_changed();
}

void LayerDocument::want_exact_figures() {
  _figures->want(_layers.pending_figures());
}

void LayerDocument::retain_figures() {
  _figures->retain(_layers.pending_figures());
}

void LayerDocument::stop() {
  _read_ahead.clear();
  _figures->retain({});
}

void LayerDocument::set_stack(const QMap<QString, QString>& dates) {
  _read_ahead.clear();
  _dates = dates.keys();
  _paths = dates.values();
  _index = -1;
  _direction = 1;
  const QFileInfo shown(_layers.phspath);
  for (int i = 0; !_layers.phspath.isEmpty() && i < date_count(); ++i)
    if (QFileInfo(_paths[i]) == shown) _index = i;
  emit stack_changed();
  _read_ahead.request(path_at(ahead_index()));
}

QString LayerDocument::stack() const {
  if (_index < 0) return {};
  // The folder names the stack: windows that opened it by other paths (links) still meet.
  return QFileInfo(_layers.phspath).canonicalPath();
}

int LayerDocument::ahead_index() const {
  if (_index < 0 || date_count() < 2) return -1;
  const int ahead = _index + _direction;
  return ahead >= 0 && ahead < date_count() ? ahead : _index - _direction;
}

LayerDocument::DateStep LayerDocument::show_date_at(int i, bool followed, QString* detail) {
  if (i < 0 || i >= date_count() || !_layers.oth || !_layers.aff) return DateStep::NoDate;
  if (i == _index) return DateStep::Same;
  const QString path = _paths[i];
  DateFrame f = _read_ahead.take(path);
  if (!f.band) {
    if (detail) *detail = f.error;
    return DateStep::Unreadable;
  }
  const auto [rows, cols] = _layers.shape();
  if (!(f.aff == *_layers.aff) || f.rows != rows || f.cols != cols || f.crs != _layers.crs) return DateStep::OtherGrid;
  _layers.oth = std::move(*f.band);
  _layers.phspath = path;
  if (_index >= 0) _direction = i < _index ? -1 : 1;
  _index = i;
  // A pass for the date shown before ends; one for the amplitude goes on.
  retain_figures();
  emit date_changed(_dates[i], path, followed);
  // The date that comes next on the way the user is going is read while this one is looked at.
  _read_ahead.request(path_at(ahead_index()));
  return DateStep::Shown;
}
