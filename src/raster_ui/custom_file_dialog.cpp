#include "custom_file_dialog.h"

#include "qtutils.h"
#include "user_state.h"

#include <QHeaderView>
#include <QTreeView>

#include <algorithm>

CustomFileDialog::CustomFileDialog(QWidget* parent, const std::optional<QStringList>& filters, const QString& title)
    : QFileDialog(parent) {
  setWindowTitle(title.isEmpty() ? QStringLiteral("ファイルダイアログ") : title);
  setFileMode(QFileDialog::ExistingFiles);
  setViewMode(QFileDialog::Detail);
  QStringList list;
  if (filters) {
    list = *filters;
  } else {
    for (FileFilter f : file_filter::all()) list << file_filter::qt_name_filter(f);
  }
  setNameFilters(list);
  const QString other = file_filter::qt_name_filter(FileFilter::OTHER_TIF);
  if (list.contains(other)) selectNameFilter(other);
  _fit_name_column();
}

void CustomFileDialog::_fit_name_column() {
  // The files of one stack differ only in their dates, which sit in the middle or at the end of
  // names of 35 characters and more: a column elided at the right hides exactly what tells them
  // apart. The column fits such a name whole; a longer one loses its middle, keeping both ends.
  auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!view) return;  // the platform's own dialog lays out its names itself
  view->setTextElideMode(Qt::ElideMiddle);
  // Twice a time-series name (room for a prefix naming the area), the icon and padding.
  const int name = QFontMetrics(view->font()).horizontalAdvance(QStringLiteral("20230105_20230212.ts.cm.data.geo.tif"));
  const int width = 2 * name + view->iconSize().width() + 32;
  view->header()->resizeSection(0, width);
  resize(std::max(this->width(), width + 420), std::max(height(), 480));
}

std::optional<FileFilter> CustomFileDialog::kind_of_filter(const QString& filter_text) {
  const auto& table = QT_FILTER_TO_ENUM();
  const auto it = table.constFind(filter_text);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

CustomFileDialog::Payload CustomFileDialog::result_payload() const {
  return {selectedFiles(), kind_of_filter(selectedNameFilter())};
}

CustomFileDialog::Payload CustomFileDialog::get_files_and_filter(QWidget* parent,
                                                                 const std::optional<QStringList>& filters,
                                                                 const QString& title) {
  CustomFileDialog dialog(parent, filters, title);
  // The folder of the last file opened, in this run or an earlier one.
  if (const QString last = user_state().last_dir(UserState::OPEN); !last.isEmpty()) dialog.setDirectory(last);
  const auto answer = dialogs().exec_file_dialog(dialog);
  if (!answer) return {QStringList(), std::nullopt};
  if (!answer->files.isEmpty()) user_state().remember_dir(UserState::OPEN, answer->files.first());
  // The seam reports what the dialog held when it was accepted (a scripted answer stands in for the
  // user's selection), so read the pair from it rather than from the widget.
  return {answer->files, kind_of_filter(answer->selected_filter)};
}
