#pragma once
// The error kinds of the server client.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace telvor::api {

// An unsuccessful HTTP exchange; status 408 also stands for a client-side time-out.
class TelvorAPIError : public base::ErrorBase {
 public:
  TelvorAPIError(int64_t statusCode, std::string detail)
      : StatusCode(statusCode), Detail(std::move(detail)) {}
  std::string message() const override;

  int64_t StatusCode;
  std::string Detail;
};

// A token or access problem found by the connection test.
class AuthError : public base::ErrorBase {
 public:
  explicit AuthError(std::string message) : Message(std::move(message)) {}
  std::string message() const override { return Message; }

  std::string Message;
};

// A successful answer longer than the client reads (kMaxAnswerBytes): it was cut off unread.
class ResponseTooLargeError : public base::ErrorBase {
 public:
  std::string message() const override;
};

base::Error newAPIError(int64_t status, std::string detail);
base::Error newAuthError(std::string message);

}  // namespace telvor::api
