#pragma once
// The text of the reply being streamed into the transcript, and its progressive markdown
// rendering. Rendering the growing reply costs a full rendering of everything received so far,
// so it is done at most once per 100 ms and only when the text grew; the blocks that are
// finished are kept between renderings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tui/markdown.h"

namespace telvor::tui {

class StreamedText {
 public:
  using Clock = std::chrono::steady_clock;
  using RendererPtr = std::shared_ptr<const MarkdownRenderer>;

  std::string streamBuf;  // the raw text received so far
  bool streamMarkdown = true;
  std::string streamRendered;          // the latest progressive rendering of streamBuf
  Clock::time_point lastRenderTime{};  // when it was made; the zero time means never
  std::int64_t lastRenderLen = 0;      // the length of streamBuf then
  // The clock of progressive rendering; tests replace it to step time by hand.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // A new reply: no text, and its first text is rendered at once.
  void start(const RendererPtr& renderer);
  // Forgets the text and its rendering.
  void clear(const RendererPtr& renderer);
  // Adds streamed text, rendered with `renderer` after `marker` when a rendering is due.
  void append(std::string_view text, const RendererPtr& renderer, const std::string& marker);
  // The text and its finished rendering, which leave this empty. The latest progressive rendering
  // is the finished one when it saw all of the text with `renderer`; otherwise only the unfinished
  // end is rendered again.
  std::pair<std::string, std::string> finish(const RendererPtr& renderer,
                                             const std::string& marker);
  // What shows while the reply streams: the progressive rendering, or the raw text after
  // `marker`.
  std::string content(const std::string& marker) const;
  bool showsRendering() const { return streamMarkdown && !streamRendered.empty(); }

 private:
  std::string render(const RendererPtr& renderer, const std::string& marker);
  void resetCache(const RendererPtr& renderer);

  StreamingMarkdown cache_;
  // The renderer `streamRendered` was made with; a width change makes it stale for finish.
  RendererPtr renderedBy_;
};

// `text` after `marker` and a space, each further line after two spaces.
std::string prefixLines(const std::string& marker, std::string_view text);
// A rendering framed as a reply: without its blank lines at either end, after the marker.
std::string framedReply(const std::string& marker, std::string_view rendered);

}  // namespace telvor::tui
