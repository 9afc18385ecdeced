#pragma once
// Typed managed-state registry: one shared object per type for the life of the process.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace brisel::desktop {

class StateRegistry {
 public:
  // Registers a state; false (and the new object is dropped) when one of that type exists.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }

  // The registered state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace brisel::desktop
