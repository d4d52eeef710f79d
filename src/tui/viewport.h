#pragma once
// The chat transcript: entries, the reply being streamed (rendered progressively as markdown) and
// the scroll position. The picker that replaces it on screen is the chat's own (tui/picker.h).
//
// The chat model holds one viewport by shared reference; every operation changes it in place.
// Replies are rendered at the transcript width; user messages and notices are wrapped at it, the
// continuation of a wrapped line indented under the text after its marker, and all of them are
// laid out again when the width changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/look.h"
#include "tui/markdown.h"
#include "tui/streamed_text.h"

namespace telvor::tui {

enum class entryKind {
  entryUser = 0,
  entryAgent = 1,
  entryInfo = 2,
  entryWarning = 3,
  entrySources = 4
};

struct chatEntry {
  entryKind kind = entryKind::entryInfo;
  std::string content;
  std::string rendered;
  // An `addError` notice: only its "Error: " prefix is styled.
  bool errorNotice = false;
};

class viewport {
 public:
  using Clock = StreamedText::Clock;

  std::vector<chatEntry> entries;
  std::int64_t width = 80;
  bool streaming = false;  // a reply is awaited or being streamed
  // Its text and the progressive rendering of it, drawn as the transcript's last lines.
  StreamedText reply;
  bool showSources = false;
  std::shared_ptr<const MarkdownRenderer> renderer;
  std::int64_t scrollOffset = 0;
  // The program's look: what every entry is drawn with.
  std::shared_ptr<const Look> look = defaultLook();

  void setWidth(std::int64_t w);
  // Draws with `look` from now on (the default look when null); entries are laid out again.
  void setLook(std::shared_ptr<const Look> look);
  void addUserMessage(std::string_view text);
  void startAgent();
  void appendToken(std::string_view text);
  void finishAgent();
  void addInfo(std::string_view text);
  void addWarning(std::string_view text);
  void addError(std::string_view text);
  void addCitations(const std::map<std::int64_t, std::string>& citations);
  void addSplash(std::int64_t height);
  void clearAll();
  void clearDisplay();
  void scrollUp(std::int64_t lines, std::int64_t height);
  void scrollDown(std::int64_t lines);
  std::int64_t totalLines() const;
  std::string view(std::int64_t height) const;

  // Exposed for tests: the renderings used by the operations above.
  std::string renderMarkdown(std::string_view text) const;
  std::string renderAgentContent(std::string_view text) const;
  std::string streamingContent() const;

 private:
  // The finished text of a user message or notice at the current width.
  void renderEntry(chatEntry& e) const;
  // A new renderer for the width and look, and every entry with text laid out again.
  void relayout();

  // The transcript's lines as views into the stored texts (and `scratch` for the raw stream).
  void lines(std::vector<std::string_view>& out, std::string& scratch) const;
};

std::shared_ptr<viewport> newViewport(bool streamMarkdown);

}  // namespace telvor::tui
