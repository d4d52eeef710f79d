#include "oneshot/server_errors.h"

#include "api/errors.h"
#include "exitcodes/exitcodes.h"

namespace telvor::oneshot {

using exitcodes::Code;

base::Error apiErrorToExit(const base::Error& err, std::string_view context) {
  if (err.is<api::AuthError>()) {
    return exitcodes::wrapf(Code::AuthFailure, err, "{}: {}", context, err.message());
  }
  if (const auto* api = err.as<api::TelvorAPIError>()) {
    Code code = exitcodes::ForHTTPStatus(api->StatusCode);
    // A failure that carries a success status must not end the process as a success.
    if (code == Code::Success) code = Code::General;
    return exitcodes::wrapf(code, err, "{}: HTTP {}: {}", context, api->StatusCode, api->Detail);
  }
  // The server was reached; what it sent was more than the client reads.
  if (err.is<api::ResponseTooLargeError>()) {
    return exitcodes::wrapf(Code::General, err, "{}: {}", context, err.message());
  }
  return exitcodes::wrapf(Code::Unreachable, err, "{}: {}", context, err.message());
}

}  // namespace telvor::oneshot
