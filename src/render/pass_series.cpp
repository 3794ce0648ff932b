/*
 * Starts each pass as a job that its caller owns, remembered here only weakly.
 */
#include "pass_series.h"

namespace composition {

std::shared_ptr<CompositionJob> PassSeries::begin(PassRequest request) {
  auto job = std::make_shared<CompositionJob>(std::move(request));
  std::shared_ptr<CompositionJob> previous;
  {
    std::lock_guard<std::mutex> l(_mu);
    previous = _current.lock();
    _current = job;
  }
  // Outside the lock, so cancelling does not hold up another begin.
  if (previous) previous->cancel();
  return job;
}

}  // namespace composition
