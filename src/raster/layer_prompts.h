#pragma once

#include "file_filter.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

// What the layer loading flows need to ask the user: a yes/no question, a critical box and the
// product-kind file dialog. The raster layer has no widgets of its own; the window layer supplies
// an implementation backed by real dialogs (see raster_ui), tests may supply scripted ones.
class LayerPrompts {
 public:
  using Files = std::pair<QStringList, std::optional<FileFilter>>;

  virtual ~LayerPrompts() = default;
  // A Yes/No question; true only for Yes.
  virtual bool ask(const QString& question) = 0;
  // A critical box with one OK button.
  virtual void critical(const QString& title, const QString& message) = 0;
  // The file dialog offering `filters` (null: the eight kinds); (empty, null) when cancelled.
  virtual Files get_files(const std::optional<QStringList>& filters, const QString& title) = 0;
  // A warning box with Yes and No (No the default); true only for Yes. Without an override the
  // warning goes to the log and the answer is No, so nothing doubtful is done unasked.
  virtual bool warn_yes_no(const QString& title, const QString& message);
};

// The prompts in force. Until a window layer installs its own, every question is answered "No",
// every file dialog is cancelled and every critical message goes to the log only, so that a
// headless use of the raster layer never blocks.
LayerPrompts& layer_prompts();
// nullptr restores the headless default.
void set_layer_prompts(std::shared_ptr<LayerPrompts> prompts);
// The prompts installed with set_layer_prompts (nullptr: the headless default), so that a caller
// can put its own in front of them for one operation and restore them afterwards.
std::shared_ptr<LayerPrompts> installed_layer_prompts();
