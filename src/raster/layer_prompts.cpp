#include "layer_prompts.h"

#include "log.h"

#include <mutex>

namespace {

class HeadlessPrompts : public LayerPrompts {
 public:
  bool ask(const QString& question) override {
    MLOG_INFO(QStringLiteral("No one to answer, taken as No: %1").arg(question));
    return false;
  }
  void critical(const QString& title, const QString& message) override {
    MLOG_ERROR(QStringLiteral("%1: %2").arg(title, message));
  }
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
};

}  // namespace

bool LayerPrompts::warn_yes_no(const QString& title, const QString& message) {
  MLOG_WARNING(QStringLiteral("No one to answer, taken as No: %1: %2").arg(title, message));
  return false;
}

namespace {

struct PromptsState {
  std::mutex m;
  std::shared_ptr<LayerPrompts> current;
};

PromptsState& state() {
  static PromptsState s;
  return s;
}

}  // namespace

// The lock covers the lookup only. The reference carries no ownership, so an installed object must
// be kept alive by someone while it is in use.
LayerPrompts& layer_prompts() {
  static HeadlessPrompts headless;
  PromptsState& s = state();
  std::lock_guard lock(s.m);
  return s.current ? *s.current : static_cast<LayerPrompts&>(headless);
}

void set_layer_prompts(std::shared_ptr<LayerPrompts> prompts) {
  PromptsState& s = state();
  std::lock_guard lock(s.m);
  s.current = std::move(prompts);
}

std::shared_ptr<LayerPrompts> installed_layer_prompts() {
  PromptsState& s = state();
  std::lock_guard lock(s.m);
  return s.current;
}
