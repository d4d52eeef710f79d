#pragma once
// The chat screen's last line: server address and agent on the left, the key hint on
// the right ("Esc to cancel" while a reply streams, else "Ctrl+D to quit"), both dim.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tui/look.h"

namespace telvor::tui {

class statusBar {
 public:
  std::string agentName = "Default";
  std::string serverURL;
  std::string sessionID;  // at most 8 bytes; recorded, not shown
  bool streaming = false;
  std::int64_t width = 0;
  // The program's look: the bar's style, separator and how its widths are measured.
  std::shared_ptr<const Look> look = defaultLook();

  void setAgent(std::string_view name) { agentName = name; }
  void setServer(std::string_view url) { serverURL = url; }
  // Keeps the first 8 bytes of `id`.
  void setSession(std::string_view id) { sessionID = id.substr(0, 8); }
  void setStreaming(bool flag) { streaming = flag; }
  void setWidth(std::int64_t cells) { width = cells; }

  // Left text, gap (at least one space), right text; never cut.
  std::string view() const;
};

statusBar newStatusBar();

}  // namespace telvor::tui
