#pragma once
// Opening an address in the user's desktop browser.
#include <string>

namespace telvor::browser {

// Starts the browser opener ($BROWSER when set, else xdg-open) with the address as its one
// argument. True when the opener started. The caller waits only for a shell that starts the
// opener in its background and ends at once, never for the browser.
bool OpenBrowser(const std::string& address);

}  // namespace telvor::browser
