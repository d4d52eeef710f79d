#pragma once
// libvterm, the terminal state machine of Neovim, as a screen for tests: bytes in, rows of text,
// the cursor and the terminal's answers to queries out.

#include <utf8proc.h>
#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvor::term::testing {

inline void appendUtf8(std::string& out, std::uint32_t cp) {
  utf8proc_uint8_t bytes[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

class VTerm {
 public:
  VTerm(int width, int height) : width_(width), height_(height) {
    vt_ = vterm_new(height, width);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(
        vt_,
        [](const char* s, std::size_t len, void* self) {
          static_cast<VTerm*>(self)->output_.append(s, len);
        },
        this);
  }
  ~VTerm() { vterm_free(vt_); }
  VTerm(const VTerm&) = delete;
  VTerm& operator=(const VTerm&) = delete;

  void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // A row's text, cell by cell, without its trailing blanks.
  std::string row(int r) const {
    std::string out;
    for (int c = 0; c < width_; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // a wide cell's right half
      if (cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
        appendUtf8(out, cell.chars[i]);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < height_; ++r) out.push_back(row(r));
    return out;
  }
  // What the terminal answered (cursor reports, device attributes) since the last call.
  std::string takeOutput() { return std::exchange(output_, {}); }
  int cursorRow() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
  }
  int cursorColumn() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
  }

 private:
  int width_, height_;
  ::VTerm* vt_;
  VTermScreen* screen_;
  std::string output_;
};

}  // namespace telvor::term::testing
