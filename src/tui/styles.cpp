/*
 * Hands out references to the default look's own two marker strings.
 */
#include "tui/styles.h"

#include "tui/look.h"

namespace telvor::tui {

const std::string& agentMarker() {
  return defaultLook()->agentMarker;
}

const std::string& promptMarker() {
  return defaultLook()->promptMarker;
}

}  // namespace telvor::tui
