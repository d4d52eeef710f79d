/*
 * Animates by a chain of messages: tick() starts it, and Update answers each tick it accepts by
 * advancing the frame and scheduling the next.
 */
#include "term/spinner.h"

#include <atomic>

namespace telvor::term {

namespace {
// Starts at 1 because Update lets a tick with id 0 through to any spinner.
std::atomic<int> gNextId{1};
}  // namespace

Spinner::Spinner() : Spinner(style::Style()) {}

Spinner::Spinner(style::Style s)
    : frames{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, style(std::move(s)), id_(gNextId++) {}

Cmd Spinner::tick() const {
  const int id = id_, tag = tag_;
  return [id, tag](std::stop_token) -> Msg {
    return SpinnerTickMsg{id, tag, std::chrono::steady_clock::now()};
  };
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = msg.msg_as<SpinnerTickMsg>();
  if (tick == nullptr) return nullptr;
  if (tick->id > 0 && tick->id != id_) return nullptr;
  if (tick->tag > 0 && tick->tag != tag_) return nullptr;
  if (!frames.empty()) frame_ = (frame_ + 1) % static_cast<int>(frames.size());
  // Once a tick tagged 3 is accepted the tag is 4, so a duplicate 3 is dropped and its chain ends.
  ++tag_;
  const int id = id_, tag = tag_;
  return term::Tick(interval, [id, tag](std::chrono::steady_clock::time_point t) -> Msg {
    return SpinnerTickMsg{id, tag, t};
  });
}

std::string Spinner::View() const {
  if (frames.empty()) return {};
  return style.render(frames[static_cast<std::size_t>(frame_) % frames.size()]);
}

}  // namespace telvor::term
