/*
 * Turns each question of the raster layer into a modal box or file dialog by forwarding it, with
 * no state kept between calls.
 */
#include "dialog_layer_prompts.h"

#include "custom_file_dialog.h"
#include "qtutils.h"

bool DialogLayerPrompts::ask(const QString& question) {
  return ::ask(question);
}

void DialogLayerPrompts::critical(const QString& title, const QString& message) {
  dialogs().message(nullptr, QMessageBox::Critical, title, message, QMessageBox::Ok, QMessageBox::Ok);
}

LayerPrompts::Files DialogLayerPrompts::get_files(const std::optional<QStringList>& filters, const QString& title) {
  return CustomFileDialog::get_files_and_filter(nullptr, filters, title);
}

// No is the preselected button, and a result other than Yes gives false.
bool DialogLayerPrompts::warn_yes_no(const QString& title, const QString& message) {
  return dialogs().message(nullptr, QMessageBox::Warning, title, message, QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No) == QMessageBox::Yes;
}

void DialogLayerPrompts::install() {
  // The cast tests the type in force, so a repeated call keeps the existing object.
  if (dynamic_cast<DialogLayerPrompts*>(&layer_prompts())) return;
  set_layer_prompts(std::make_shared<DialogLayerPrompts>());
}
