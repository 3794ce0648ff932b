#pragma once

#include "layer_prompts.h"

// The loading questions of the raster layer answered through the dialog seam: question boxes,
// critical boxes and the product-kind file dialog.
class DialogLayerPrompts : public LayerPrompts {
 public:
  bool ask(const QString& question) override;
  void critical(const QString& title, const QString& message) override;
  Files get_files(const std::optional<QStringList>& filters, const QString& title) override;
  bool warn_yes_no(const QString& title, const QString& message) override;

  // Puts these prompts in force unless dialog-backed prompts already are (idempotent).
  static void install();
};
