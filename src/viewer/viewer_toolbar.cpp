// Viewer window: the toolbar, the tool pop-up with its four pages, their placing and sizing,
// the button handlers and the help dialog.
#include "viewer.h"

#include "app_info.h"
#include "common_settings_dialog.h"
#include "image_viewer.h"
#include "location_registration_controller.h"
#include "log.h"
#include "path_utils.h"
#include "qtutils.h"
#include "tile_cache.h"
#include "toolbar_utils.h"

#include <array>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMetaMethod>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString LIST_STYLE = QStringLiteral(
    "QListWidget::item { padding: 2px 6px; }"
    "QListWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }");

// A page opens only if its key is listed here and create_tool_popup() has registered it under the
// same key. A key absent from this list makes _show_tool_popup_under_action() return without doing
// anything.
const QStringList PAGE_KEYS = {QStringLiteral("layers"), QStringLiteral("save"), QStringLiteral("zoom"),
                               QStringLiteral("pin")};

// Both scroll bars start off. _apply_popup_size_for_page() turns the vertical one on when the rows
// do not fit. Without focus the list still takes clicks but leaves the keyboard where it was.
QListWidget* make_list(QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setFocusPolicy(Qt::NoFocus);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setStyleSheet(LIST_STYLE);
  return list;
}

QLabel* make_panel_title(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  label->setContentsMargins(0, 0, 0, 0);
  return label;
}

}  // namespace

// The order is a contract: entry i becomes button i + 1 in create_toolbar(), which has eight slots
// and puts its spacer before index 6. The help dialog is built from the same list, so a changed
// entry shows up in both places.
QList<Viewer::ToolbarEntry> Viewer::_build_toolbar_spec() {
  return {
      {QStringLiteral("layers"), QStringLiteral("レイヤ"), QStringLiteral("icons/01_layers.svg"), QString(),
       QStringLiteral("レイヤデータの選択と描画方法変更")},
      {QStringLiteral("save"), QStringLiteral("保存"), QStringLiteral("icons/02_savefile.svg"), QString(),
       QStringLiteral("表示状態を画像ファイルとして保存")},
      {QStringLiteral("zoom"), QStringLiteral("ズーム"), QStringLiteral("icons/03_zoom.svg"), QString(),
       QStringLiteral("ズーム倍率の選択")},
      {QStringLiteral("center_reset"), QStringLiteral("表示位置"), QStringLiteral("icons/04_center_reset.svg"),
       QString(), QStringLiteral("表示位置を画像中央にリセット")},
      {QStringLiteral("sync"), QStringLiteral("同期"), QStringLiteral("icons/05a_chain_on.svg"),
       QStringLiteral("icons/05b_chain_off.svg"), QStringLiteral("他ウィンドウと表示状態を同期")},
      {QStringLiteral("time_series"), QStringLiteral("データ地点"), QStringLiteral("icons/06a_loc_pin_active.svg"),
       QStringLiteral("icons/06b_loc_pin_deactive.svg"), QStringLiteral("時系列グラフのデータ地点指定")},
      {QStringLiteral("settings"), QStringLiteral("設定"), QStringLiteral("icons/07_config.svg"), QString(),
       QStringLiteral("アプリ共通設定の変更")},
      {QStringLiteral("help"), QStringLiteral("ヘルプ"), QStringLiteral("icons/99_help.svg"), QString(),
       QStringLiteral("操作方法を表示")},
  };
}

void Viewer::create_toolbar() {
  toolbar = new QToolBar(QStringLiteral("Toolbar"), this);
  toolbar->setIconSize(QSize(64, 64));
  const auto spec = _build_toolbar_spec();
  // Pointers to the members, so that the loop can fill button1 to button8 by index. The array and
  // the spec must keep the same length and order.
  QAction** buttons[] = {&button1, &button2, &button3, &button4, &button5, &button6, &button7, &button8};
  for (int i = 0; i < spec.size(); ++i) {
    const ToolbarEntry& e = spec[i];
    // The sync and location buttons start "off".
    const QString icon = e.icon_off.isEmpty() ? e.icon : e.icon_off;
    auto* action = new QAction(QIcon(const_rc_path(icon)), e.text, this);
    action->setObjectName(e.key);
    *buttons[i] = action;
    if (i == 6) {
      // The expanding spacer takes up the free width, which pushes the settings and help buttons
      // to the far end of the toolbar.
      auto* spacer = new QWidget(toolbar);
      spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      toolbar->addWidget(spacer);
    }
    toolbar->addAction(action);
    // button5 was assigned just above through the array, so this holds only in the turn of the
    // sync button and places the date switch right after it.
    if (action == button5) {
      _sync_dates_action = new QAction(QStringLiteral("日付も同期"), this);
      _sync_dates_action->setObjectName(QStringLiteral("sync_dates"));
      _sync_dates_action->setCheckable(true);
      _sync_dates_action->setChecked(true);
      _sync_dates_action->setToolTip(
          QStringLiteral("同期中のウィンドウと表示日付を揃える（外すと別の日付を並べて比較できます）"));
      toolbar->addAction(_sync_dates_action);
    }
  }
  button6->setCheckable(false);
  connect(button1, &QAction::triggered, this, &Viewer::toolbar_button1_clicked);
  connect(button2, &QAction::triggered, this, &Viewer::toolbar_button2_clicked);
  connect(button3, &QAction::triggered, this, &Viewer::toolbar_button3_clicked);
  connect(button4, &QAction::triggered, this, &Viewer::toolbar_button4_clicked);
  connect(button5, &QAction::triggered, this, &Viewer::toolbar_button5_clicked);
  connect(button6, &QAction::triggered, this, &Viewer::toolbar_button6_clicked);
  connect(button7, &QAction::triggered, this, &Viewer::toolbar_button7_clicked);
  connect(button8, &QAction::triggered, this, &Viewer::toolbar_button8_clicked);
}

// True as well before the toolbar exists, which agrees with the switch starting checked.
bool Viewer::dates_synced() const {
  return !_sync_dates_action || _sync_dates_action->isChecked();
}

// menu1, save_names and zoom_names must be ready before this runs, since the pages are filled from
// them here. Sizes are not settled here: they are worked out anew each time a page is shown.
void Viewer::create_tool_popup() {
  tool_popup = new ToolPopup(this);
  auto* outer = new QVBoxLayout(tool_popup);
  outer->setContentsMargins(2, 2, 2, 2);
  outer->setSpacing(2);
  popup_stack = new QStackedWidget(tool_popup);
  outer->addWidget(popup_stack);
  // Forgetting the anchor also cancels a show that is still queued, because the queued call
  // compares the anchor with its own action first.
  connect(tool_popup, &ToolPopup::closed, this, [this] { _popup_anchor_action = nullptr; });

  // Wraps content in a titled page. The content may be created without a parent, as it is adopted
  // here. The index comes from the stack itself, so pages can be added in another order without
  // breaking the lookup by key.
  const auto page = [this](const QString& key, const QString& title, QWidget* content) {
    auto* w = new QWidget(popup_stack);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
    QLabel* t = make_panel_title(title, w);
    popup_titles.insert(key, t);
    l->addWidget(t);
    content->setParent(w);
    l->addWidget(content);
    _popup_page_index.insert(key, popup_stack->addWidget(w));
  };

  layers_scroll = new QScrollArea();
  layers_scroll->setFrameShape(QFrame::NoFrame);
  layers_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layers_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The panel keeps its own size and is scrolled when the pop-up is smaller, instead of being
  // squeezed to fit.
  layers_scroll->setWidgetResizable(false);
  layers_scroll->setWidget(menu1);
  page(QStringLiteral("layers"), QStringLiteral("レイヤー"), layers_scroll);

  save_list = make_list(nullptr);
  for (const QString& name : save_names) {
    auto* item = new QListWidgetItem(QStringLiteral("  ") + name);
    // The visible text is indented by two spaces, so the plain name is kept in the item's data.
    item->setData(Qt::UserRole, name);
    save_list->addItem(item);
  }
  {
    auto* content = new QWidget();
    auto* l = new QVBoxLayout(content);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
    save_list->setParent(content);
    l->addWidget(save_list);
    save_legend = new QCheckBox(QStringLiteral("カラーバーと縮尺を画像に描き込む"), content);
    l->addWidget(save_legend);
    page(QStringLiteral("save"), QStringLiteral("画像を保存"), content);
  }

  zoom_list = make_list(nullptr);
  for (const QString& name : zoom_names) {
    auto* item = new QListWidgetItem(QStringLiteral("  ") + name);
    item->setData(Qt::UserRole, name);
    zoom_list->addItem(item);
  }
  {
    // Last, so that the zoom rows keep their places; it never carries the mark (the zoom it
    // chooses does).
    auto* fit = new QListWidgetItem(QStringLiteral("  ") + FIT_NAME);
    fit->setData(Qt::UserRole, FIT_NAME);
    fit->setToolTip(QStringLiteral("F / Ctrl+0"));
    zoom_list->addItem(fit);
  }
  page(QStringLiteral("zoom"), QStringLiteral("ズーム倍率"), zoom_list);
  _set_zoom_selected_name(QStringLiteral("1"), false);

  // _on_pin_item_clicked() tells these rows apart by number alone: 0 is click mode, 1 the
  // coordinate dialog, 2 the csv import. Reordering them means changing that method too.
  pin_list = make_list(nullptr);
  for (const QString& text :
       {QStringLiteral("マウスクリックで地点を連続追加"), QStringLiteral("緯度経度を指定して地点を追加"),
        QStringLiteral("csvファイルから複数地点を一括追加")})
    pin_list->addItem(text);
  page(QStringLiteral("pin"), QStringLiteral("地点登録"), pin_list);

  update_menuItem_enabled();
}

// ---- buttons -------------------------------------------------------------------------------------

void Viewer::toolbar_button1_clicked() {
  _show_tool_popup_under_action(button1, QStringLiteral("layers"));
}

void Viewer::toolbar_button2_clicked() {
  // With the pop-up hidden first, the check for a second press finds nothing visible, so this
  // button opens its page afresh. The layers, zoom and location buttons skip this step and so can
  // close their page with a second press.
  _hide_tool_popup();
  _show_tool_popup_under_action(button2, QStringLiteral("save"));
}

void Viewer::toolbar_button3_clicked() {
  _show_tool_popup_under_action(button3, QStringLiteral("zoom"));
}

void Viewer::toolbar_button4_clicked() {
  _hide_tool_popup();
  center_tif();
}

void Viewer::toolbar_button6_clicked() {
  if (!tsok) return;
  // While click mode is on, a press ends the mode and opens nothing; the page appears on the next
  // press.
  if (locreg->in_click_mode()) {
    locreg->exit_click_mode();
    if (pin_list) pin_list->clearSelection();
    return;
  }
  button6->setChecked(false);
  _show_tool_popup_under_action(button6, QStringLiteral("pin"));
}

void Viewer::toolbar_button7_clicked() {
  _hide_tool_popup();
  CommonSettingsDialog dlg(this, _is_phase_visible());
  // Acts as soon as the button is pressed, while the dialog is still open, and is not undone by
  // cancelling it.
  connect(dlg.s1_action_button, &QPushButton::clicked, this, [this] { MLOG_STEP(cache_clear()); });
  if (dialogs().exec_dialog(dlg) != QDialog::Accepted) return;
  const CommonSettings settings = dlg.result_settings();
  const QString scope = dlg.result_apply_scope();
  // The owner of every window decides who gets the settings; a window on its own applies them
  // to itself when they are meant for the open windows.
  if (isSignalConnected(QMetaMethod::fromSignal(&Viewer::common_settings_chosen))) {
    emit common_settings_chosen(settings, scope);
  } else if (scope == QLatin1String("all_open")) {
    // Without a connected receiver, any other scope changes nothing in this window.
    apply_common_settings(settings, true);
  }
}

void Viewer::toolbar_button8_clicked() {
  _hide_tool_popup();
  QList<ToolbarHelpDialog::Item> items;
  // Uses the main icon, so the sync and location entries appear here in their "on" look although
  // their buttons start with the "off" one.
  for (const ToolbarEntry& e : _build_toolbar_spec()) items.append({e.title, QIcon(const_rc_path(e.icon)), e.text});
  ToolbarHelpDialog dlg(this, APP_NAME + QStringLiteral("ビューア操作法"), items);
  dialogs().exec_dialog(dlg);
}

void Viewer::cache_clear() {
  tile_cache::clear(cfg_temp_dir(QStringLiteral("cache")));
}

// ---- list pages ----------------------------------------------------------------------------------

void Viewer::_sync_pin_panel_state() {
  // A selected row 0 stands for click mode. The mode can change while the page is closed, so the
  // mark is set again each time the page opens.
  if (!pin_list) return;
  if (locreg->in_click_mode())
    pin_list->setCurrentRow(0);
  else
    pin_list->clearSelection();
}

void Viewer::_on_pin_item_clicked(QListWidgetItem* item) {
  // Points are registered only on a displayed image, so without a render the click ends here with
  // a notice, before any row is acted on.
  if (!tifdata.has_render()) {
    show_information(this, QStringLiteral("注意"),
                     QStringLiteral("画像が未表示です．AMP/PHASE を読み込んでから地点登録してください．"));
    if (pin_list) pin_list->clearSelection();
    _hide_tool_popup();
    return;
  }
  try {
    // A row of -1 matches no branch below, so nothing is started and the pop-up just closes.
    const int row = pin_list ? pin_list->row(item) : -1;
    if (row == 0) {
      bool on = false;
      MLOG_STEP(on = locreg->in_click_mode());
      if (on) {
        locreg->exit_click_mode();
        pin_list->clearSelection();
      } else {
        locreg->enter_click_mode();
        // The mode is asked again rather than assumed, so the row is marked only if click mode was
        // really entered.
        if (locreg->in_click_mode()) pin_list->setCurrentRow(0);
      }
    } else if (row == 1) {
      locreg->add_location_by_dialog();
    } else if (row == 2) {
      locreg->add_locations_by_csv();
    }
  } catch (const std::exception& e) {
    // Caught here because an exception must not pass through Qt's event handling. The clean-up
    // below still runs afterwards.
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
  // Rows 1 and 2 are one-time commands, so their highlight is removed unless click mode is on.
  if (pin_list && !locreg->in_click_mode()) pin_list->clearSelection();
  _hide_tool_popup();
}

// ---- pop-up control --------------------------------------------------------------------------------

void Viewer::_hide_tool_popup() {
  if (tool_popup) tool_popup->hide();
}

// Selects the page, sizes it for the room below the button, shifts it to stay within bounds and
// shows it on a later turn of the event loop.
void Viewer::_show_tool_popup_under_action(QAction* action, const QString& page_key) {
  // 1.
  if (!tool_popup || !popup_stack || !PAGE_KEYS.contains(page_key)) return;
  const int index = _popup_page_index.value(page_key, -1);
  // 2. A second press closes it.
  if (tool_popup->isVisible() && _popup_anchor_action == action && popup_stack->currentIndex() == index) {
    // Only the same button with the same page counts as a second press; another button falls
    // through and switches the page of the open pop-up.
    tool_popup->hide();
    return;
  }
  // 3.
  _popup_anchor_action = action;
  popup_stack->setCurrentIndex(index);
  if (page_key == QLatin1String("pin")) _sync_pin_panel_state();
  // 4.
  QWidget* button = toolbar ? toolbar->widgetForAction(action) : nullptr;
  // The zero timer waits until the current event has been handled. By then another button may have
  // taken the anchor or the pop-up may have closed, and the comparison drops the outdated show.
  const auto show_later = [this, action] {
    QTimer::singleShot(0, this, [this, action] {
      if (tool_popup && _popup_anchor_action == action) tool_popup->show();
    });
  };
  // No widget means the action is not on a toolbar. The pop-up then goes to a fixed spot in the
  // window and keeps the size it had.
  if (!button) {
    tool_popup->move(mapToGlobal(QPoint(20, 80)));
    show_later();
    return;
  }
  // 5.-7.
  const QPoint below = button->mapToGlobal(QPoint(0, button->height())) + QPoint(0, 1);
  const QRect bounds = _popup_available_geometry(below);
  int y = below.y() + _popup_gap;
  // QRect::bottom() is the last row inside, hence the + 1. With bounds ending at row 763 and y at
  // 114, 764 - 114 = 650 pixels remain.
  const int avail_h = std::max(1, bounds.bottom() + 1 - y);
  // 8.
  int width, height;
  if (page_key == QLatin1String("layers")) {
    height = std::min(avail_h, int(bounds.height() * 0.95));
    width = int(bounds.width() * 0.95);
  } else {
    height = std::min({avail_h, int(bounds.height() * 0.70), _popup_soft_max_h});
    width = std::min(bounds.width(), _popup_soft_max_w);
  }
  // 9.
  _apply_popup_size_for_page(page_key, width, height);
  // 10.
  int x = below.x();
  const int pw = tool_popup->width();
  // With a right edge of 1019, a width of 300 and x = 800, the pop-up would end at 1100, so x
  // becomes 1020 - 300 = 720. The left limit is applied afterwards and wins if both cannot be met.
  if (x + pw > bounds.right() + 1) x = bounds.right() + 1 - pw;
  x = std::max(x, bounds.left());
  y = std::max(y, bounds.top());
  // 11.
  tool_popup->move(x, y);
  show_later();
}

// The room is the part of the window's frame that lies on the anchor's screen, or the whole usable
// screen if they do not overlap, less 4 pixels on each side. A full 1024 x 768 area gives 1016 x
// 760.
QRect Viewer::_popup_available_geometry(const QPoint& anchor) const {
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = this->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  QRect r = frameGeometry().isValid() ? frameGeometry().intersected(avail) : avail;
  if (r.isEmpty()) r = avail;
  return r.adjusted(4, 4, -4, -4);
}

// What the pop-up needs around its stack. Margins of 2 and a frame of 1 give 2 + 2 + 2 = 6 pixels
// in each direction.
QSize Viewer::_popup_overhead() const {
  if (!tool_popup || !tool_popup->layout()) return QSize(0, 0);
  const QMargins m = tool_popup->layout()->contentsMargins();
  const int fw = tool_popup->frameWidth();
  return QSize(m.left() + m.right() + 2 * fw, m.top() + m.bottom() + 2 * fw);
}

// Takes the first row's height for every row, so the rows must be equally tall. Five rows of 20
// with a frame of 1 give 100 + 2 + 2 = 104.
int Viewer::_list_content_height(QListWidget* list) const {
  if (!list || list->count() == 0) return 0;
  int row_h = list->sizeHintForRow(0);
  if (row_h <= 0) {
    const int fh = QFontMetrics(list->font()).height();
    row_h = fh > 0 ? fh + 6 : 18;
  }
  return row_h * list->count() + 2 * list->frameWidth() + 2;
}

int Viewer::_panel_text_width(QWidget* widget, const QStringList& texts) {
  if (!widget || texts.isEmpty()) return 0;
  const QFontMetrics fm(widget->font());
  int w = 0;
  for (const QString& t : texts) w = std::max(w, fm.horizontalAdvance(t));
  return w;
}

// max_w and max_h limit the whole pop-up, so the overhead is taken off first and added back at the
// end. If a page's list is missing, the earlier sizes stay.
void Viewer::_apply_popup_size_for_page(const QString& page_key, int max_w, int max_h) {
  if (!tool_popup || !popup_stack) return;
  const QSize over = _popup_overhead();
  const int ow = over.width(), oh = over.height();
  const int in_max_w = std::max(1, max_w - ow), in_max_h = std::max(1, max_h - oh);
  QLabel* title = popup_titles.value(page_key, nullptr);
  const QSize ts = title ? title->sizeHint() : QSize(0, 0);
  int inner_w = 0, inner_h = 0;

  const auto size_list = [&](QListWidget* list, const QStringList& texts, int min_w) -> bool {
    if (!list) return false;
    const int content_h = _list_content_height(list);
    // With 300 pixels inside and a title of 20, the list may have 278. Content of 104 fits and
    // needs no bar; content of 400 is cut to 278 and scrolls.
    const int list_h = std::min(content_h, std::max(1, in_max_h - ts.height() - 2));
    list->setVerticalScrollBarPolicy(list_h < content_h ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    list->setFixedHeight(list_h);
    const int needed_w = _panel_text_width(list, texts) + 24;
    // The upper limit is applied last, so a narrow window overrides the minimum width.
    inner_w = std::min(std::max({ts.width(), needed_w, min_w}), in_max_w);
    list->setFixedWidth(inner_w);
    inner_h = std::min(ts.height() + 2 + list_h, in_max_h);
    return true;
  };

  if (page_key == QLatin1String("layers")) {
    QSize hint(360, 240);
    if (menu1) {
      // Brings pending layout changes into effect, so that the size hint matches the panel's
      // present contents.
      if (menu1->layout()) menu1->layout()->activate();
      const QSize h = menu1->sizeHint();
      if (h.isValid() && !h.isEmpty()) hint = h;
    }
    const int needed_w = std::max(ts.width(), hint.width());
    const int needed_h = ts.height() + 2 + hint.height();
    inner_w = std::min(std::max(needed_w, 240), in_max_w);
    inner_h = std::min(std::max(needed_h, 140), in_max_h);
    const int area_h = std::max(1, inner_h - ts.height() - 2);
    layers_scroll->setFixedSize(inner_w, area_h);
    if (menu1) menu1->setFixedSize(hint);
    // One overflow enables both bars, because a bar on one side takes room from the other
    // direction.
    const bool too_big = hint.height() > area_h || hint.width() > inner_w;
    layers_scroll->setVerticalScrollBarPolicy(too_big ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    layers_scroll->setHorizontalScrollBarPolicy(too_big ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  } else if (page_key == QLatin1String("zoom")) {
    QStringList texts;
    // Measured with the check mark on every name, so the width does not depend on which zoom is
    // marked.
    for (const QString& n : zoom_names) texts << QStringLiteral("✓ ") + n;
    texts << QStringLiteral("     ") + FIT_NAME;
    if (!size_list(zoom_list, texts, 220)) return;
  } else if (page_key == QLatin1String("save")) {
    if (!size_list(save_list, save_names, 220)) return;
    if (save_legend) {
      const QSize h = save_legend->sizeHint();
      inner_w = std::min(std::max(inner_w, h.width() + 8), in_max_w);
      // The check box can be wider than the names, so the list is widened again to match it. The
      // box's height and a gap of 2 are then added below the list.
      save_list->setFixedWidth(inner_w);
      inner_h = std::min(inner_h + 2 + h.height(), in_max_h);
    }
  } else if (page_key == QLatin1String("pin")) {
    QStringList texts;
    if (pin_list)
      for (int i = 0; i < pin_list->count(); ++i)
        texts << (i == 0 ? QStringLiteral("✓ ") : QString()) + pin_list->item(i)->text();
    if (!size_list(pin_list, texts, 240)) return;
  } else {
    inner_w = std::min(in_max_w, 260);
    inner_h = std::min(in_max_h, 160);
  }
  popup_stack->setFixedSize(inner_w, inner_h);
  tool_popup->setFixedSize(inner_w + ow, inner_h + oh);
}
