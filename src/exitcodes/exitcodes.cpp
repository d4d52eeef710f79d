/*
 * Builds errors that carry an exit code, maps HTTP statuses to codes, and turns a command's final
 * error into the process status.
 */
#include "exitcodes/exitcodes.h"

namespace telvor::exitcodes {

base::Error New(Code code, std::string message) {
  return base::Error::make<ExitError>(code, base::newError(std::move(message)));
}

Code ForHTTPStatus(int64_t status) {
  if (status >= 200 && status <= 299) return Code::Success;
  if (status == 400 || status == 422) return Code::BadRequest;
  if (status == 401 || status == 403) return Code::AuthFailure;
  if (status == 404) return Code::NotAvailable;
  if (status == 429) return Code::RateLimited;
  // 504 must be tested before the final return, which would make it a ServerError.
  if (status == 408 || status == 504) return Code::Timeout;
  // Catches what is left below 500, such as 302 or 409.
  if (status < 500) return Code::General;
  return Code::ServerError;
}

int exitStatusFor(const base::Error& err) {
  if (const auto* exit = err.as<ExitError>()) return static_cast<int>(exit->code());
  return static_cast<int>(Code::General);
}

}  // namespace telvor::exitcodes
