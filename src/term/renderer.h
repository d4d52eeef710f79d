#pragma once
// Turns views into terminal output: only what changed since the last frame is written.
//
// The renderer is a pure state machine (no I/O, no threads): each call returns the bytes to
// write. A frame is the view split into lines; every line is clipped to the screen width and,
// when the view is taller than the screen, only its bottom lines are kept. Lines equal to the
// ones on screen are skipped; an unchanged frame yields no bytes. Works inline (the frame
// occupies the lines below the cursor) and on the alternate screen.
//
// Terminals disagree about how wide some text is (emoji sequences, emoji presentation selectors,
// ambiguous-width characters), so nothing here relies on where the terminal leaves the cursor
// after a line: autowrap is off while the renderer owns the screen, every changed line starts at
// a row placed absolutely (on the alternate screen; inline, by a carriage return and row moves),
// and its row is erased around it. A line drawn wider than counted loses its end at the right
// edge; it never pushes another line. Some terminals (libvterm, and so the terminals of Vim and
// Neovim) move a wide character that meets the right edge to the next row even with autowrap
// off: the rows a line might spill into are drawn again after it, and a line whose spill could
// scroll the screen ends before the first character that might meet the edge. The real cursor
// stays hidden.

#include <string>
#include <string_view>
#include <vector>

#include "style/width.h"

namespace telvor::term {

enum class MouseMode { None, CellMotion, AllMotion };

class Renderer {
 public:
  // Hides the cursor, enables bracketed paste and turns autowrap off.
  std::string start();
  // Leaves the terminal as it was found: below an inline frame, main screen (cleared before it is
  // left, for terminals that have no alternate one), autowrap on, cursor shown, mouse and
  // bracketed paste off.
  std::string finish();

  // A new screen size: the next frame is drawn in full.
  void setSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  // How the terminal draws clusters, for clipping lines and placing their erases; empty: as this
  // library counts them. A new function redraws the next frame in full.
  void setClusterWidth(style::ClusterWidth drawn);

  std::string enterAltScreen();
  std::string exitAltScreen();
  bool altScreen() const { return alt_; }
  std::string setMouse(MouseMode mode);

  // Forgets what is on screen: the next frame clears and redraws everything, and sets the modes
  // the frames rely on again (hidden cursor, no autowrap) in case something reset the terminal.
  void repaint() { repaint_ = true; }

  // The bytes that turn the screen into `view`; empty when nothing changed.
  std::string frame(std::string_view view);

 private:
  void prepareLines(std::string_view view, std::vector<std::string>& out) const;
  // Where a line might spill over the right edge: the rows below it that it could reach (0 when it
  // cannot) and the bytes of it that are safe from any spill.
  struct Spill {
    int rows = 0;
    std::size_t safe = 0;
  };
  Spill spill(std::string_view line) const;
  void putLine(std::string& out, std::string_view line) const;
  void frameAlt(const std::vector<std::string>& next, std::string& out) const;
  void frameInline(const std::vector<std::string>& next, std::string& out) const;

  int width_ = 0, height_ = 0;
  bool alt_ = false;
  bool repaint_ = false;
  MouseMode mouse_ = MouseMode::None;
  style::ClusterWidth drawn_;
  std::vector<std::string> lines_;        // what the frame area shows now
  std::vector<std::string> inlineLines_;  // the inline frame kept while on the alternate screen
  std::vector<std::string> scratch_;
};

}  // namespace telvor::term
