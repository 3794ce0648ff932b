// The program installs the dialog-backed loading prompts once, in main; the window tests do the
// same when their application object is made, so that their scripted dialogs answer the loading
// questions.
#include "dialog_layer_prompts.h"

#include <QCoreApplication>

namespace {

void install_dialog_prompts() {
  DialogLayerPrompts::install();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install_dialog_prompts)
