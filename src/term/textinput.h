#pragma once
// The one-line text-input widget.
//
// Holds a value (code points) with a cursor, a prompt, a placeholder shown while the value is
// empty, an echo mode (normal, password with a mask character, none), a character limit, a
// display width with horizontal scrolling, focus and a blinking cursor. Only a focused input
// takes keys. Editing keys: Left/Ctrl+B, Right/Ctrl+F, Alt/Ctrl+Left and Alt+B (word back),
// Alt/Ctrl+Right and Alt+F (word forward), Home/Ctrl+A, End/Ctrl+E, Backspace/Ctrl+H,
// Delete/Ctrl+D, Alt+Backspace/Ctrl+W (word back), Alt/Ctrl+Delete and Alt+D (word forward),
// Ctrl+K (to the end), Ctrl+U (to the start); typed and pasted text is inserted at the cursor
// with tabs and line breaks turned into spaces and other control characters removed.
//
// The cursor moves, deletes and is drawn by grapheme cluster (style::clusterAt): é written as e
// and a combining accent, a flag, 👍🏽 or a ZWJ family is one step, one Backspace and one
// cursor cell; scrolling shows whole clusters. The character limit counts code points, and text
// that does not fit is cut before the cluster that would not fit whole.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "style/style.h"
#include "term/msg.h"

namespace telvor::term {

struct KeyMsg;

enum class EchoMode { Normal, Password, None };

// Starts the cursor blinking of a focused input (see TextInput::blink()).
struct InitialBlinkMsg {};
struct CursorBlinkMsg {
  int id = 0;
  int tag = 0;
};

class TextInput {
 public:
  TextInput();

  std::string prompt = "> ";
  std::string placeholder;
  EchoMode echoMode = EchoMode::Normal;
  std::string echoCharacter = "*";
  int charLimit = 0;  // in code points; 0: none
  int width = 0;      // cells of the text area; 0: no scrolling
  style::Style promptStyle;
  style::Style textStyle;
  style::Style placeholderStyle = style::Style().foreground("#555555");
  std::chrono::milliseconds blinkSpeed{530};

  void setValue(std::string_view value);
  std::string value() const;
  std::size_t length() const { return value_.size(); }  // in code points
  int position() const { return pos_; }                 // in code points
  // Puts the cursor at `pos` (code points), or at the start of the cluster `pos` falls in.
  void setCursor(int pos);
  void cursorEnd() { setCursor(static_cast<int>(value_.size())); }
  void reset() { setValue(""); }

  // Takes keys from now on; the returned command starts the cursor blinking.
  Cmd focus();
  void blur();
  bool focused() const { return focused_; }

  // A command whose message starts the blinking of every focused input that receives it.
  static Cmd blink();

  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  // Types, moves or deletes as the key asks.
  void editByKey(const KeyMsg& key);
  void insert(std::string_view text);
  void deleteRange(int from, int to);
  int wordBackward() const;
  int wordForward() const;
  void fitOffset();
  std::string echo(int fromCluster, int toCluster) const;
  Cmd blinkCmd();

  // The value's grapheme clusters, found again whenever it changes.
  void segment();
  int clusterCount() const;
  int clusterStart(int k) const;  // the value's size for k == clusterCount()
  int clusterOf(int pos) const;   // the cluster `pos` falls in (clusterCount() at the end)
  int clusterCells(int k) const;  // as shown: masked clusters are one cell
  bool spaceCluster(int k) const;

  std::u32string value_;
  // Where each cluster starts; empty while every code point is a cluster of its own.
  std::vector<int> starts_;
  bool simple_ = true;
  int pos_ = 0;     // always at the start of a cluster (or the end)
  int offset_ = 0;  // first visible code point when scrolling, at the start of a cluster
  bool focused_ = false;
  bool cursorVisible_ = true;
  int id_;
  int blinkTag_ = 0;
};

}  // namespace telvor::term
