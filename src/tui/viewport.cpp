/*
 * Keeps the transcript as entries stored with their laid-out text, and cuts the visible window out
 * of them. A change of width or look lays the entries out again, so drawing a screen renders none
 * of them. A reply lives outside the list while it streams: startAgent() opens it, appendToken()
 * grows it and finishAgent() moves it into an entry. Scrolling counts lines up from the bottom, so
 * totalLines() has to count exactly what lines() yields.
 */
#include "tui/viewport.h"

#include <algorithm>

#include <fmt/format.h>

#include "style/style.h"
#include "style/width.h"
#include "tui/look.h"
#include "tui/splash.h"
#include "tui/streamed_text.h"

namespace telvor::tui {

namespace {

// Appends the lines of `text` (split at "\n"; an empty text is one empty line).
void splitInto(std::string_view text, std::vector<std::string_view>& out) {
  // The pieces point into `text`, which must stay alive and unchanged while they are used.
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::int64_t countLines(std::string_view text) {
  // Has to agree with splitInto(): an empty text counts 1, and "a\n" counts 2 because an empty
  // line follows the break.
  return 1 + static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
}

// `text` wrapped to follow a two-cell marker within `width` cells: a line that does not fit breaks
// at spaces (inside a word only when the word alone is too wide) and its continuation is indented
// by two cells, under the text after the marker. Line breaks of the text stay as they are.
std::string wrapAfterMarker(std::string_view text, std::int64_t width,
                            const style::ClusterWidth& drawn) {
  const std::int64_t room = width - 2;
  // Compares bytes, not cells, as a quick way out: at width 80 the room is 78, and a text of up to
  // 78 bytes comes back as it is. A width of 2 or less leaves no room, so nothing is wrapped.
  if (room <= 0 || static_cast<std::int64_t>(text.size()) <= room) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
    // Each line is wrapped on its own, so a break found in the result was put in by wrapping and
    // gets the indent, while the text's own breaks are added below without one.
    const std::string wrapped = style::wrap(line, static_cast<int>(room), drawn);
    for (char c : wrapped) {
      if (c == '\n') {
        while (!out.empty() && out.back() == ' ') out.pop_back();  // the blanks at a break
        out += "\n  ";
      } else {
        out += c;
      }
    }
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

// Each line drawn in `style` on its own (one block would pad its lines to the widest).
std::string styleLines(const style::Style& style, std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out += style.render(
        text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

// renderEntry() wraps this together with the message and then matches it again byte by byte to
// find where the error style ends.
constexpr std::string_view kErrorPrefix = "Error: ";

}  // namespace

// The width and the renderer start at the same 80, so a first setWidth(80) has nothing to do.
std::shared_ptr<viewport> newViewport(bool streamMarkdown) {
  auto vp = std::make_shared<viewport>();
  vp->width = 80;
  vp->renderer = newMarkdownRenderer(80);
  vp->reply.streamMarkdown = streamMarkdown;
  return vp;
}

std::string viewport::renderMarkdown(std::string_view text) const {
  // A viewport built without newViewport() has no renderer until setWidth() or setLook() makes
  // one; until then text passes through unrendered.
  if (!renderer) return std::string(text);
  return renderer->render(text);
}

std::string viewport::renderAgentContent(std::string_view text) const {
  return framedReply(look->agentMarker, renderMarkdown(text));
}

std::string viewport::streamingContent() const {
  return reply.content(look->agentMarker);
}

void viewport::setWidth(std::int64_t w) {
  // Entries are laid out once per width: a resize that keeps the width (a new height) would only
  // lay them out again to the same text.
  if (w == width && renderer) return;
  width = w;
  relayout();
}

void viewport::setLook(std::shared_ptr<const Look> l) {
  look = l ? std::move(l) : defaultLook();
  relayout();
}

// The renderer is replaced first because agent entries are rendered with it. A reply still
// streaming is not touched: its shown rendering keeps the old layout until append() makes the next
// one, and finish() renders again when it sees that the renderer changed.
void viewport::relayout() {
  renderer = look == defaultLook()
                 ? newMarkdownRenderer(static_cast<int>(width))
                 : newMarkdownRenderer(static_cast<int>(width), look->markdown, look->clusterWidth);
  for (auto& e : entries) {
    if (e.kind == entryKind::entryAgent) {
      if (!e.content.empty()) e.rendered = renderAgentContent(e.content);
    } else if (e.kind == entryKind::entryUser || !e.content.empty()) {
      // Not the splash or the spacer, which have no text of their own.
      renderEntry(e);
    }
  }
}

void viewport::renderEntry(chatEntry& e) const {
  const Palette& p = look->palette;
  const std::string& notice = look->glyphs.notice;
  auto wrapped = [&](std::string_view text) {
    return wrapAfterMarker(text, width, look->clusterWidth);
  };
  switch (e.kind) {
    case entryKind::entryUser:
      // The leading break puts an empty line above each user message. The prompt marker is styled
      // alone, so the message itself stays plain.
      e.rendered = "\n" + p.dimStyle.render(look->glyphs.promptMarker) + wrapped(e.content);
      return;
    case entryKind::entryInfo:
      e.rendered = styleLines(p.infoStyle, notice + wrapped(e.content));
      return;
    case entryKind::entryWarning:
      if (e.errorNotice) {
        const std::string text = wrapped(std::string(kErrorPrefix) + e.content);
        // The prefix as far as it stands on the first line (a very narrow screen breaks it).
        std::size_t n = 0;
        while (n < kErrorPrefix.size() && n < text.size() && text[n] == kErrorPrefix[n]) ++n;
        // For "Error: no route" n reaches 7, so the notice sign and the prefix with its space take
        // the error style and "no route" stays plain.
        e.rendered = p.errorStyle.render(notice + text.substr(0, n)) + text.substr(n);
      } else {
        e.rendered = styleLines(p.warningStyle, notice + wrapped(e.content));
      }
      return;
    case entryKind::entrySources:
      e.rendered = styleLines(p.citationStyle, notice + wrapped(e.content));
      return;
    case entryKind::entryAgent:
      e.rendered = renderAgentContent(e.content);
      return;
  }
}

void viewport::addUserMessage(std::string_view text) {
  entries.push_back({entryKind::entryUser, std::string(text), ""});
  renderEntry(entries.back());
}

void viewport::startAgent() {
  streaming = true;
  reply.start(renderer);
  // An entry with neither content nor rendering draws as one empty line, which parts the reply
  // from what stands above it. relayout() passes over it, and finishAgent() recognises it by its
  // empty rendering.
  entries.push_back({entryKind::entryInfo, "", ""});
}

void viewport::appendToken(std::string_view text) {
  reply.append(text, renderer, look->agentMarker);
}

void viewport::finishAgent() {
  streaming = false;
  if (!reply.streamBuf.empty()) {
    // The raw text is kept beside the rendering because relayout() needs it to render the reply at
    // another width. The entry goes after any notices added during streaming, which is where the
    // reply was already drawn.
    auto [content, rendered] = reply.finish(renderer, look->agentMarker);
    entries.push_back({entryKind::entryAgent, std::move(content), std::move(rendered)});
    return;
  }
  // A reply that ended without text takes its empty line away again, but only if that is still the
  // last entry; a notice added since then keeps it in place.
  if (!entries.empty() && entries.back().kind == entryKind::entryInfo &&
      entries.back().rendered.empty()) {
    entries.pop_back();
  }
}

void viewport::addInfo(std::string_view text) {
  entries.push_back({entryKind::entryInfo, std::string(text), ""});
  renderEntry(entries.back());
}

void viewport::addWarning(std::string_view text) {
  entries.push_back({entryKind::entryWarning, std::string(text), ""});
  renderEntry(entries.back());
}

void viewport::addError(std::string_view text) {
  entries.push_back({entryKind::entryWarning, std::string(text), "", true});
  renderEntry(entries.back());
}

void viewport::addCitations(const std::map<std::int64_t, std::string>& citations) {
  if (citations.empty()) return;
  std::string list;
  // Sources 1 "a" and 2 "b" give "Sources (2): [1] a  [2] b".
  for (const auto& [number, source] : citations) {  // std::map is ordered by number
    if (!list.empty()) list += "  ";
    list += fmt::format("[{}] {}", number, source);
  }
  entries.push_back(
      {entryKind::entrySources, fmt::format("Sources ({}): {}", citations.size(), list), ""});
  renderEntry(entries.back());
}

void viewport::addSplash(std::int64_t height) {
  // With no content of its own, the splash is skipped by relayout() and keeps the width it was
  // drawn for.
  entries.push_back({entryKind::entryInfo, "",
                     renderSplash(*look, static_cast<int>(width), static_cast<int>(height))});
}

void viewport::clearAll() {
  entries.clear();
  // Text of a reply still under way is dropped too, while width, look and renderer stay.
  reply.clear(renderer);
  streaming = false;
  scrollOffset = 0;
}

void viewport::clearDisplay() {
  entries.clear();
  reply.clear(renderer);
  streaming = false;
  scrollOffset = 0;
}

void viewport::scrollUp(std::int64_t lines, std::int64_t height) {
  scrollOffset += lines;
  // The limit puts the oldest line at the top: with 100 lines and a height of 20 it is 80, so 75 +
  // 10 becomes 80. A transcript that fits the height cannot scroll.
  scrollOffset = std::min(scrollOffset, std::max<std::int64_t>(0, totalLines() - height));
}

void viewport::scrollDown(std::int64_t lines) {
  scrollOffset = std::max<std::int64_t>(0, scrollOffset - lines);
}

// The views stay valid only until an entry, the reply or `scratch` changes, so the caller must
// keep `scratch` alive as long as `out`.
void viewport::lines(std::vector<std::string_view>& out, std::string& scratch) const {
  for (const auto& e : entries) {
    // Hidden sources remain in the list, and totalLines() has to skip them by the same test.
    if (e.kind == entryKind::entrySources && !showSources) continue;
    splitInto(e.rendered, out);
  }
  if (streaming) {
    if (!reply.streamBuf.empty()) {
      if (reply.showsRendering()) {
        splitInto(reply.streamRendered, out);
      } else {
        scratch = streamingContent();
        splitInto(scratch, out);
      }
    } else {
      // Before the first text arrives, the marker stands alone as one line, which totalLines()
      // counts as 1.
      scratch = look->agentMarker + " ";
      splitInto(scratch, out);
    }
  }
}

std::int64_t viewport::totalLines() const {
  std::int64_t n = 0;
  for (const auto& e : entries) {
    if (e.kind == entryKind::entrySources && !showSources) continue;
    n += countLines(e.rendered);
  }
  if (streaming) {
    if (reply.streamBuf.empty()) {
      n += 1;
    } else if (reply.showsRendering()) {
      n += countLines(reply.streamRendered);
    } else {
      // The raw text is enough for counting, since prefixLines() adds a marker and indents but no
      // line breaks.
      n += countLines(reply.streamBuf);
    }
  }
  return n;
}

std::string viewport::view(std::int64_t height) const {
  std::vector<std::string_view> all;
  std::string scratch;
  lines(all, scratch);
  const auto n = static_cast<std::int64_t>(all.size());
  std::int64_t from = 0, to = n, blanks = 0;
  if (n > height) {
    const std::int64_t offset = std::min(scrollOffset, n - height);
    from = n - offset - height;
    to = n - offset;
  } else {
    // The blanks go on top, so a short transcript sits at the bottom: 3 lines at height 5 get 2
    // blanks.
    blanks = height - n;
  }
  std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(blanks, 0));
  for (auto i = from; i < to; ++i) size += all[static_cast<std::size_t>(i)].size() + 1;
  std::string out;
  out.reserve(size);
  // Testing out.empty() instead would lose a break, because `out` is still empty after a first
  // blank line.
  bool first = true;
  for (std::int64_t i = 0; i < blanks; ++i) {
    if (!first) out += '\n';
    first = false;
  }
  for (auto i = from; i < to; ++i) {
    if (!first) out += '\n';
    first = false;
    out += all[static_cast<std::size_t>(i)];
  }
  return out;
}

}  // namespace telvor::tui
