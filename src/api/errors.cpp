/*
 * Formats the messages of the API and oversize errors, and packs API and authentication errors
 * into base::Error values for callers.
 */
#include "api/errors.h"

#include <fmt/format.h>

#include "api/transport.h"

namespace telvor::api {

std::string TelvorAPIError::message() const {
  return fmt::format("HTTP {}: {}", StatusCode, Detail);
}

std::string ResponseTooLargeError::message() const {
  // The shift turns bytes into whole MiB, rounding down.
  return fmt::format("response too large (over {} MiB)", kMaxAnswerBytes >> 20);
}

base::Error newAPIError(int64_t status, std::string detail) {
  return base::Error::make<TelvorAPIError>(status, std::move(detail));
}

base::Error newAuthError(std::string message) {
  return base::Error::make<AuthError>(std::move(message));
}

}  // namespace telvor::api
