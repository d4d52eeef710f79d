#pragma once
// The chat's input line: a one-line text field, the slash-command menu above it, the line of
// attached file names, and the prompt (replaced by the connection wizard's step prompts).
//
// Enter turns into a `submitMsg` (a message or a slash command) or a `fileDropMsg` (the path of
// an existing file dropped onto the terminal).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/key.h"
#include "term/msg.h"
#include "term/textinput.h"
#include "tui/look.h"
#include "tui/slash_commands.h"

namespace telvor::tui {

struct submitMsg {
  std::string text;
};

struct fileDropMsg {
  std::string path;
};

class inputModel {
 public:
  term::TextInput textInput;
  bool menuVisible = false;
  std::vector<slashCommand> menuItems;
  std::int64_t menuIndex = 0;
  std::vector<std::string> attachedFiles;
  std::string customPrompt;
  bool suppressMenu = false;
  // Off where the files are not the user's own (a remote SSH user): whether a typed path names a
  // file on this machine must not show in the answer.
  bool detectFileDrops = true;
  // The program's look: the prompt, the dim texts and the placeholder's ellipsis.
  std::shared_ptr<const Look> look = defaultLook();

  term::Cmd update(const term::Msg& msg);
  term::Cmd handleKey(const term::KeyMsg& key);
  void updateMenu();
  std::string viewMenu(std::int64_t width) const;
  std::string viewInput() const;
  void setForConfigure(std::string prompt, std::string placeholder, bool masked);
  void setCustomPrompt(std::string prompt) { customPrompt = std::move(prompt); }
  void resetForChat();
  // Draws with `look` from now on (the default look when null).
  void setLook(std::shared_ptr<const Look> look);
  // "Send a message…" with the look's ellipsis.
  std::string chatPlaceholder() const;
  void addFile(std::string name) { attachedFiles.push_back(std::move(name)); }
  void clearFiles() { attachedFiles.clear(); }
  // Lines the menu and the attachment line take on screen.
  std::int64_t extraLines() const;

 private:
  term::Cmd toWidget(const term::Msg& msg);
  void complete(const std::string& command);
};

inline constexpr std::string_view kChatPlaceholder = "Send a message…";

inputModel newInputModel();

// The absolute path of an existing non-directory file named by `text`, or "" when `text` is
// not a dropped file.
std::string detectFileDrop(std::string_view text);

}  // namespace telvor::tui
