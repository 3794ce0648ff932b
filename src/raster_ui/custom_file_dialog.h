#pragma once

#include "file_filter.h"

#include <QFileDialog>
#include <QStringList>

#include <optional>
#include <utility>

// File dialog that offers the product kinds as name filters and reports which one was selected.
class CustomFileDialog : public QFileDialog {
  Q_OBJECT
 public:
  using Payload = std::pair<QStringList, std::optional<FileFilter>>;

  // `filters` null → the filter texts of all eight kinds; `title` null or empty → "ファイルダイアログ".
  explicit CustomFileDialog(QWidget* parent = nullptr, const std::optional<QStringList>& filters = std::nullopt,
                            const QString& title = QString());

  // Selected files and the kind of the selected filter (null when that text is not one of the eight).
  Payload result_payload() const;

  // Runs the dialog modally through the dialog seam; (empty, null) when cancelled.
  static Payload get_files_and_filter(QWidget* parent = nullptr,
                                      const std::optional<QStringList>& filters = std::nullopt,
                                      const QString& title = QString());

  // Kind of a selected-filter text, looked up in the filter table.
  static std::optional<FileFilter> kind_of_filter(const QString& filter_text);

 private:
  void _fit_name_column();
};
