#pragma once
// Managed application state: one value per type, registered once at start-up
// and looked up by type by whoever needs it (commands, start-up, hooks).

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorle::app {

// The shared stop requests of long operations. One boolean per flag for the
// whole process; every holder shares it through the pointer.
struct TranscriptionCancelFlag {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};
struct AiOperationCancelFlag {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

class ManagedState {
 public:
  // Registers `value` under its type; a second registration of a type is ignored.
  template <class T>
  void manage(T value) {
    std::lock_guard lock(mu_);
    values_.try_emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  // The registered value, or null when start-up did not register the type.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorle::app
