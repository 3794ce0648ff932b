#include "custom_file_dialog.h"

#include "qtutils.h"
#include "user_state.h"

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
