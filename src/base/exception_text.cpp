/*
 * Rethrows the exception being handled so that the order of the catch clauses picks the text.
 */
#include "base/exception_text.h"

#include <exception>
#include <new>

namespace telvor::base {

const char* currentExceptionText() noexcept {
  try {
    // With no exception being handled, this rethrow calls std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace telvor::base
