#pragma once
// The spinner widget: an animation of frames advanced by its own tick messages.
//
// `tick()` starts it (its message arrives at once); each tick of this spinner advances one frame
// and schedules the next after `interval`. Ticks of other spinners, or stale ticks, are ignored,
// so an animation whose owner stops passing ticks simply ends.

#include <chrono>
#include <string>
#include <vector>

#include "style/style.h"
#include "term/msg.h"

namespace telvor::term {

struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
  std::chrono::steady_clock::time_point time;
};

class Spinner {
 public:
  // The dot spinner: "⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ ", one frame every 100 ms.
  Spinner();
  explicit Spinner(style::Style style);

  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  style::Style style;

  int id() const { return id_; }
  int frame() const { return frame_; }

  // Starts the animation: a tick message at once.
  Cmd tick() const;
  // Handles this spinner's tick: next frame and the next tick. Anything else: nothing.
  Cmd Update(const Msg& msg);
  // The current frame, styled.
  std::string View() const;

 private:
  int id_;
  int frame_ = 0;
  int tag_ = 0;
};

}  // namespace telvor::term
