#pragma once
// The modal list of agents or sessions that replaces the transcript on screen while it is open:
// its rows, the selected one, its keys and its box.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "term/key.h"
#include "tui/look.h"

namespace telvor::tui {

struct pickerItem {
  std::string id;  // what the chat acts on when the row is chosen; empty for a row that cannot be
  std::string label;
};

enum class pickerKind { pickerSessions = 0, pickerAgents = 1 };

class Picker {
 public:
  std::vector<pickerItem> items;
  bool active = false;
  std::int64_t index = 0;
  pickerKind kind = pickerKind::pickerSessions;
  // The program's look: what the box is drawn with.
  std::shared_ptr<const Look> look = defaultLook();

  // Opens with `items`, the first row selected.
  void show(pickerKind k, std::vector<pickerItem> rows);
  // Closes and forgets the rows.
  void clear();
  // Open with rows: the picker, not the transcript, is on screen. A picker with no rows does not
  // replace the transcript.
  bool onScreen() const { return active && !items.empty(); }
  std::string title() const;

  struct KeyResult {
    bool handled = false;
    std::optional<std::string> chosen;  // the id of the row Enter chose; the picker is closed
  };
  // Up, Down, Esc and Enter while open; other keys, or any key while closed, are not its own.
  KeyResult handleKey(const term::KeyMsg& key);

  // The box placed in the middle of an area `width` cells wide and `height` lines tall.
  std::string view(std::int64_t width, std::int64_t height) const;
  // The box with `visible` rows.
  std::string box(std::int64_t width, std::int64_t visible) const;
};

}  // namespace telvor::tui
