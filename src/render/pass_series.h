#pragma once

#include "composition_job.h"

#include <memory>
#include <mutex>

namespace composition {

// The passes of one view: a newer pass cancels the one before it, which then hands back no more
// tiles and ends as soon as its started work has.
class PassSeries {
 public:
  // The job of a new pass; the previous one, if it still exists, is cancelled.
  std::shared_ptr<CompositionJob> begin(PassRequest request);

 private:
  std::mutex _mu;
  std::weak_ptr<CompositionJob> _current;
};

}  // namespace composition
