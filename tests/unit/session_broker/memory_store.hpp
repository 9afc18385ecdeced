#pragma once
// A credential store in memory, with failures a test can switch on per operation.
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/credential_store.hpp"

namespace brisel::testing_support {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  Status<Error> write_credential(std::string_view target, std::string_view secret) override {
    {
      std::lock_guard lock(mutex_);
      ++writes;
      if (fail_write && (!fail_write_target || *fail_write_target == target)) return fail(*fail_write);
      secrets_[std::string(target)] = std::string(secret);
    }
    if (after_write) after_write(target);
    return {};
  }
  Result<std::string, Error> read_credential(std::string_view target) override {
    if (before_read) before_read(target);
    std::lock_guard lock(mutex_);
    ++reads;
    if (fail_read) return fail(*fail_read);
    auto it = secrets_.find(std::string(target));
    if (it == secrets_.end()) return fail(platform::credential_failures::not_found());
    return it->second;
  }
  Status<Error> delete_credential(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (fail_delete) return fail(*fail_delete);
    secrets_.erase(std::string(target));
    return {};
  }
  std::map<std::string, std::string> contents() {
    std::lock_guard lock(mutex_);
    return secrets_;
  }

  std::optional<Error> fail_write, fail_read, fail_delete;
  std::optional<std::string> fail_write_target;  // only writes of this target fail
  // Runs after a successful write, outside the store's lock (set it before the store is shared).
  std::function<void(std::string_view target)> after_write;
  // Runs before each read, outside the store's lock (set it before the store is shared).
  std::function<void(std::string_view target)> before_read;
  int reads = 0, writes = 0;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace brisel::testing_support
