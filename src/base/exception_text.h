#pragma once
// What an exception caught at a C library's edge (a callback, a thread's body) says, for the log
// line or error that replaces it there. Allocates nothing, so it also serves when memory ran out.

namespace telvor::base {

// Call only inside a catch block: "out of memory" for std::bad_alloc, what() of any other
// std::exception, "unknown error" for anything else. Valid while that catch block runs.
const char* currentExceptionText() noexcept;

}  // namespace telvor::base
