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
  w.zoom_list = zoom_list;
  w.pin_list = pin_list;
  w.tile_poll = timer;
  w.sync_dates = _sync_dates_action;
  return w;
}

Viewer::State Viewer::state() const {
  State s;
  s.zoom = zoomlevel;
  s.zoom_name = _zoom_selected_name;
  s.zoom_names = zoom_names;
  s.raster_center = center;
  s.view_center = vpcenter;
  s.pending_center_pixel = _pending_center_pixel;
  s.pending_zoom_anchor = _pending_zoom_anchor;
  s.amp_path = _last_amp_path;
  s.phase_path = _last_phase_path;
  s.active_layer_key = current_layer_key;
  s.sync_enabled = sync_enabled;
  s.waiting_for_region = wait_for_region;
  s.time_series = tsok;
  s.updating = uv;
  s.update_requested_again = uvagain;
  s.needs_update = need_update;
  s.tile_size = tsize;
  s.passes = _passes;
  s.last_band = _last_band;
  s.last_scaled_size = _last_scaled_size;
  s.last_missing = _last_missing;
  return s;
}

void Viewer::tune(Tuning t) {
  if (t.tile_size) tsize = std::max(1, *t.tile_size);
  if (t.far_tiles_budget) far_tiles_budget = *t.far_tiles_budget;
  if (t.colorbar_image_writer) _colorbar_image_writer = std::move(t.colorbar_image_writer);
}
