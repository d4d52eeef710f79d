#pragma once
// Process exit codes, and the error value that carries one to the entry point.
//
// The numbers are a public interface: scripts and AI agents branch on them.

#include <fmt/core.h>

#include <cstdint>

#include "base/error.h"

namespace telvor::exitcodes {

enum class Code : int {
  Success = 0,
  General = 1,
  BadRequest = 2,
  NotConfigured = 3,
  AuthFailure = 4,
  Unreachable = 5,
  RateLimited = 6,
  Timeout = 7,
  ServerError = 8,
  NotAvailable = 9,
};

// An error that decides the process exit status. Its message is exactly the wrapped error's.
class ExitError : public base::ErrorBase {
 public:
  ExitError(Code code, base::Error err) : code_(code), err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  const base::Error* unwrap() const override { return &err_; }
  Code code() const { return code_; }
  const base::Error& err() const { return err_; }

 private:
  Code code_;
  base::Error err_;
};

// An ExitError whose message is `message` exactly (never treated as a format).
base::Error New(Code code, std::string message);

template <typename... Args>
base::Error Newf(Code code, fmt::format_string<Args...> format, Args&&... args) {
  return New(code, fmt::format(format, std::forward<Args>(args)...));
}

// Like Newf, keeping `cause` reachable through the chain.
template <typename... Args>
base::Error wrapf(Code code, base::Error cause, fmt::format_string<Args...> format,
                  Args&&... args) {
  auto message = fmt::format(format, std::forward<Args>(args)...);
  return base::Error::make<ExitError>(code, base::wrapError(std::move(cause), std::move(message)));
}

Code ForHTTPStatus(int64_t status);

// The exit status for an error that ends a command: the code of the first ExitError in its
// chain, or General.
int exitStatusFor(const base::Error& err);

}  // namespace telvor::exitcodes
