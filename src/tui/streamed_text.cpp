/*
 * Gathers the text of one streamed reply and turns it into what the transcript shows. append()
 * grows streamBuf and from time to time replaces streamRendered; finish() hands both over and
 * leaves them empty. start() belongs before a reply's first append(), because it zeroes the time
 * and length that hold renderings back.
 */
#include "tui/streamed_text.h"

#include <algorithm>

namespace telvor::tui {

std::string prefixLines(const std::string& marker, std::string_view text) {
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::string out;
  // Exact size: marker "*" and text "a\nb" need 1 + 1 + 3 + 2 = 7 bytes, for "* a\n  b".
  out.reserve(marker.size() + 1 + text.size() + 2 * breaks);
  out += marker;
  out += ' ';
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, nl + 1 - start));
    out += "  ";
    start = nl + 1;
  }
}

std::string framedReply(const std::string& marker, std::string_view rendered) {
  while (!rendered.empty() && rendered.front() == '\n') rendered.remove_prefix(1);
  while (!rendered.empty() && rendered.back() == '\n') rendered.remove_suffix(1);
  return prefixLines(marker, rendered);
}

void StreamedText::resetCache(const RendererPtr& renderer) {
  cache_ = StreamingMarkdown(renderer);
  renderedBy_.reset();
}

std::string StreamedText::render(const RendererPtr& renderer, const std::string& marker) {
  // The cache belongs to one renderer, so blocks kept from another width or look are dropped here.
  if (cache_.renderer() != renderer) cache_ = StreamingMarkdown(renderer);
  return framedReply(marker, cache_.render(streamBuf));
}

void StreamedText::start(const RendererPtr& renderer) {
  streamBuf.clear();
  streamRendered.clear();
  lastRenderLen = 0;
  lastRenderTime = Clock::time_point{};
  resetCache(renderer);
}

void StreamedText::clear(const RendererPtr& renderer) {
  streamBuf.clear();
  streamRendered.clear();
  resetCache(renderer);
}

void StreamedText::append(std::string_view text, const RendererPtr& renderer,
                          const std::string& marker) {
  streamBuf.append(text);
  if (!streamMarkdown) return;
  const auto t = now();
  if (static_cast<std::int64_t>(streamBuf.size()) == lastRenderLen) return;
  // No timer renders text that is held back; a later append() or finish() does. With appends at 0,
  // 40 and 110 ms, the one at 110 also renders the text of the one at 40.
  if (lastRenderTime != Clock::time_point{} &&
      t - lastRenderTime < std::chrono::milliseconds(100)) {
    return;
  }
  streamRendered = render(renderer, marker);
  renderedBy_ = renderer;
  lastRenderTime = t;
  lastRenderLen = static_cast<std::int64_t>(streamBuf.size());
}

std::pair<std::string, std::string> StreamedText::finish(const RendererPtr& renderer,
                                                         const std::string& marker) {
  // Must be worked out before the moves below, which empty the strings it looks at.
  const bool current = showsRendering() && renderedBy_ == renderer &&
                       lastRenderLen == static_cast<std::int64_t>(streamBuf.size());
  std::string rendered = current ? std::move(streamRendered) : render(renderer, marker);
  std::pair<std::string, std::string> out{std::move(streamBuf), std::move(rendered)};
  // A moved-from string has unspecified content, so both are cleared explicitly.
  streamBuf.clear();
  streamRendered.clear();
  lastRenderLen = 0;
  resetCache(renderer);
  return out;
}

std::string StreamedText::content(const std::string& marker) const {
  if (showsRendering()) return streamRendered;
  return prefixLines(marker, streamBuf);
}

}  // namespace telvor::tui
