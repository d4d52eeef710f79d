#pragma once
// Error values: an immutable message with an optional wrapped cause and a dynamic kind.
//
// Functions return `Result<T>` (tl::expected<T, Error>). An error can wrap another one so that
// callers both read a message with context ("failed to read stdin: ...") and still find the
// underlying kind anywhere in the chain with `as<T>()`.

#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace telvor::base {

class Error;

// Base of every error kind. Derive from it to give an error a type that callers can detect.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string message() const = 0;
  // The wrapped cause, if this error wraps one.
  virtual const Error* unwrap() const { return nullptr; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  template <typename Kind, typename... Args>
  static Error make(Args&&... args) {
    return Error(std::make_shared<const Kind>(std::forward<Args>(args)...));
  }

  std::string message() const { return impl_->message(); }
  const ErrorBase& get() const { return *impl_; }
  const Error* cause() const { return impl_->unwrap(); }

  // The first error in the chain (this one, then each wrapped cause) that is of kind T.
  template <typename T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* hit = dynamic_cast<const T*>(&e->get())) return hit;
    }
    return nullptr;
  }

  template <typename T>
  bool is() const {
    return as<T>() != nullptr;
  }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A plain message, or a message with a wrapped cause.
class MessageError : public ErrorBase {
 public:
  explicit MessageError(std::string message, std::optional<Error> cause = std::nullopt)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  const Error* unwrap() const override { return cause_ ? &*cause_ : nullptr; }

 private:
  std::string message_;
  std::optional<Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// An error whose message is the text exactly as given.
inline Error newError(std::string message) { return Error::make<MessageError>(std::move(message)); }

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return newError(fmt::format(format, std::forward<Args>(args)...));
}

// An error with the given full message that keeps `cause` reachable through the chain.
inline Error wrapError(Error cause, std::string message) {
  return Error::make<MessageError>(std::move(message), std::move(cause));
}

// "<context>: <cause>", keeping the cause reachable.
inline Error wrap(Error cause, std::string_view context) {
  auto message = fmt::format("{}: {}", context, cause.message());
  return wrapError(std::move(cause), std::move(message));
}

}  // namespace telvor::base

template <>
struct fmt::formatter<telvor::base::Error> : fmt::formatter<std::string> {
  auto format(const telvor::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
