#pragma once
// Turns views into terminal output: only what changed since the last frame is written.
//
// The renderer is a pure state machine (no I/O, no threads): each call returns the bytes to
// write. A frame is the view split into lines; every line is clipped to the screen width (the
// terminal never wraps it) and, when the view is taller than the screen, only its bottom lines
// are kept. Lines equal to the ones on screen are skipped; an unchanged frame yields no bytes.
// Works inline (the frame occupies the lines below the cursor) and on the alternate screen.
// Between frames the cursor rests on the frame's last line; the real cursor stays hidden.

#include <string>
#include <string_view>
#include <vector>

namespace telvor::term {

enum class MouseMode { None, CellMotion, AllMotion };

class Renderer {
 public:
  // Hides the cursor and enables bracketed paste.
  std::string start();
  // Leaves the terminal as it was found: below an inline frame, main screen, cursor shown, mouse
  // and bracketed paste off.
  std::string finish();

  // A new screen size: the next frame is drawn in full.
  void setSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  std::string enterAltScreen();
  std::string exitAltScreen();
  bool altScreen() const { return alt_; }
  std::string setMouse(MouseMode mode);

  // Forgets what is on screen: the next frame clears and redraws everything.
  void repaint() { repaint_ = true; }

  // The bytes that turn the screen into `view`; empty when nothing changed.
  std::string frame(std::string_view view);

 private:
  void prepareLines(std::string_view view, std::vector<std::string>& out) const;

  int width_ = 0, height_ = 0;
  bool alt_ = false;
  bool repaint_ = false;
  MouseMode mouse_ = MouseMode::None;
  std::vector<std::string> lines_;        // what the frame area shows now
  std::vector<std::string> inlineLines_;  // the inline frame kept while on the alternate screen
  std::vector<std::string> scratch_;
};

}  // namespace telvor::term
