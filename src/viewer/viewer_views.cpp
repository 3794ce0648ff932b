// What the controller, tests and benchmarks read of the window and what they may tune; the
// window's fields stay its own.
#include "viewer.h"

#include <algorithm>

Viewer::Widgets Viewer::widgets() const {
  Widgets w;
  w.canvas = viewer;
  w.toolbar = toolbar;
  w.buttons = {button1, button2, button3, button4, button5, button6, button7, button8};
  w.layer_panel = menu1;
  w.statusbar = statusbar;
  w.colorbar = colorbar;
  w.date_stepper = date_stepper;
  w.popup = tool_popup;
  w.popup_pages = popup_stack;
  w.popup_page_index = _popup_page_index;
  w.popup_anchor = _popup_anchor_action;
  w.layers_page = layers_scroll;
  w.save_list = save_list;
  w.save_legend = save_legend;
  w.zoom_list = zoom_list;
  w.pin_list = pin_list;
  w.tile_poll = timer;
  w.sync_dates = _sync_dates_action;
  return w;
}

std::optional<QString> Viewer::active_layer_key() const {
  return _colour_scale_target().layer_key;
}

void Viewer::tune(Tuning t) {
  // Only the values that are set take effect; the rest stay as they were. A tile size of 0 or -5
  // becomes 1, so it is never below one.
  if (t.tile_size) tsize = std::max(1, *t.tile_size);
  if (t.far_tiles_budget) far_tiles_budget = *t.far_tiles_budget;
  if (t.colorbar_image_writer) _colorbar_image_writer = std::move(t.colorbar_image_writer);
}
