#include "core/runtime/cancellation.hpp"

namespace brisel::runtime {

void CancelRegistration::Invoke::operator()() noexcept {
  try {
    if (fn) fn();
  } catch (...) {
    // A cancellation callback has nobody to report to; the flag is already set.
  }
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  return CancelRegistration(std::make_unique<std::stop_callback<CancelRegistration::Invoke>>(
      source_.get_token(), CancelRegistration::Invoke{std::move(fn)}));
}

}  // namespace brisel::runtime
