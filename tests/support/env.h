/*
 * Changes variables of the whole process and puts back their earlier values when the object goes
 * away, unsetting those that did not exist before.
 */
#pragma once
// Sets or removes environment variables for the length of a test.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace telvor::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old value; a second one would otherwise record the test's
    // own value as the original.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied at once, because a later setenv may invalidate the pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace telvor::testing
