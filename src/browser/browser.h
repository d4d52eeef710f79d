#pragma once
// Opening an address in the user's desktop browser.
#include <string>

namespace telvor::browser {

// Starts the browser opener ($BROWSER when set, else xdg-open) with the address as its one
// argument, without a shell. True when the process started; a background task reaps it, so the
// caller never waits for the browser.
bool OpenBrowser(const std::string& address);

}  // namespace telvor::browser
