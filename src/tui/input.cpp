/*
 * Turns terminal messages into edits of the input line, moves in the slash-command menu, and
 * submitMsg or fileDropMsg commands. A key is first offered to handleKey; what the menu and Enter
 * do not use goes to the text field through toWidget, which then recomputes the menu from the new
 * text. Code that sets the field directly bypasses that step and closes the menu itself where
 * needed. The connection wizard borrows the same field between setForConfigure and resetForChat,
 * and the drawing takes its styles and glyphs from the shared look.
 */
#include "tui/input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/text.h"
#include "platform/platform.h"

namespace telvor::tui {

namespace {}  // namespace

inputModel newInputModel() {
  inputModel m;
  m.textInput.prompt = "";
  // Must equal chatPlaceholder() under the default look, because setLook recognises the chat
  // placeholder by comparing the two texts.
  m.textInput.placeholder = std::string(kChatPlaceholder);
  m.textInput.charLimit = 10000;
  m.textInput.echoMode = term::EchoMode::Normal;
  m.textInput.width = 0;
  return m;
}

term::Cmd inputModel::toWidget(const term::Msg& msg) {
  term::Cmd cmd = textInput.Update(msg);
  updateMenu();
  return cmd;
}

void inputModel::complete(const std::string& command) {
  if (commandsWithArgument().count(command)) {
    textInput.setValue(command + " ");
  } else {
    textInput.setValue(command);
  }
  textInput.cursorEnd();
  menuVisible = false;
}

term::Cmd inputModel::update(const term::Msg& msg) {
  if (const auto* key = msg.msg_as<term::KeyMsg>()) return handleKey(*key);
  return toWidget(msg);
}

term::Cmd inputModel::handleKey(const term::KeyMsg& key) {
  const bool menu = menuVisible && !menuItems.empty();
  switch (key.type) {
    case term::KeyType::Tab:
      if (menu) {
        complete(menuItems[static_cast<std::size_t>(menuIndex)].command);
        return {};
      }
      break;
    case term::KeyType::Enter: {
      if (menu) {
        const std::string command = menuItems[static_cast<std::size_t>(menuIndex)].command;
        // A command that takes an argument is just filled in here; as that closes the menu, the
        // next Enter submits the line.
        if (commandsWithArgument().count(command)) {
          complete(command);
          return {};
        }
        textInput.reset();
        menuVisible = false;
        return term::Send(submitMsg{command});
      }
      const std::string value = textInput.value();
      const std::string t(base::trimSpace(value));
      if (t.empty()) return {};
      // The text is tested as a path before it is sent, so "/tmp/a.txt" becomes a drop if that
      // file exists and an ordinary submit if not.
      std::string path = detectFileDrops ? detectFileDrop(t) : std::string();
      textInput.reset();
      if (!path.empty()) return term::Send(fileDropMsg{std::move(path)});
      menuVisible = false;
      return term::Send(submitMsg{t});
    }
    case term::KeyType::Esc:
      // The text stays as it is, so the next message to reach the field can open the menu again.
      if (menuVisible) {
        menuVisible = false;
        return {};
      }
      break;
    case term::KeyType::Down:
      if (menuVisible && menuIndex + 1 < static_cast<std::int64_t>(menuItems.size())) {
        ++menuIndex;
        return {};
      }
      break;
    case term::KeyType::Up:
      if (menuVisible && menuIndex > 0) {
        --menuIndex;
        return {};
      }
      break;
    default:
      break;
  }
  return toWidget(key);
}

void inputModel::updateMenu() {
  if (suppressMenu) {
    menuVisible = false;
    return;
  }
  const std::string value = textInput.value();
  const std::string_view t = base::trimSpace(value);
  if (t.empty() || t.front() != '/' || t.find(' ') != std::string_view::npos) {
    menuVisible = false;
    return;
  }
  const std::string needle = base::toLower(t);
  std::vector<slashCommand> rows;
  for (const auto& c : slashCommands()) {
    if (c.command.compare(0, needle.size(), needle) == 0) rows.push_back(c);
  }
  if (rows.empty()) {
    menuVisible = false;
    return;
  }
  menuVisible = true;
  menuItems = std::move(rows);
  // The selection is kept by row number: index 4 survives a list cut from 8 rows to 5, but falls
  // back to 0 when 2 are left.
  if (menuIndex >= static_cast<std::int64_t>(menuItems.size())) menuIndex = 0;
}

std::string inputModel::viewMenu(std::int64_t) const {
  if (!menuVisible || menuItems.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < menuItems.size(); ++i) {
    if (i > 0) out += '\n';
    out += static_cast<std::int64_t>(i) == menuIndex ? "> " : "  ";
    out += menuItems[i].command;
    out += "  ";
    out += look->palette.dimStyle.render(menuItems[i].description);
  }
  return out;
}

std::string inputModel::viewInput() const {
  std::string out;
  if (!attachedFiles.empty()) {
    std::string names;
    for (std::size_t i = 0; i < attachedFiles.size(); ++i) {
      if (i > 0) names += "] [";
      names += attachedFiles[i];
    }
    out = look->palette.dimStyle.render("Attached: [" + names + "]") + "\n";
  }
  out += customPrompt.empty() ? look->promptMarker : customPrompt;
  out += textInput.View();
  return out;
}

// Must agree with what viewMenu and viewInput draw: 4 menu rows and 3 attached files make 5 lines,
// as the names share one.
std::int64_t inputModel::extraLines() const {
  std::int64_t n = menuVisible ? static_cast<std::int64_t>(menuItems.size()) : 0;
  if (!attachedFiles.empty()) ++n;
  return n;
}

// Drops the text typed so far; the prompt, the masking and the suppressed menu stay until
// resetForChat undoes them.
void inputModel::setForConfigure(std::string prompt, std::string placeholder, bool masked) {
  customPrompt = std::move(prompt);
  suppressMenu = true;
  menuVisible = false;
  textInput.placeholder = std::move(placeholder);
  textInput.echoMode = masked ? term::EchoMode::Password : term::EchoMode::Normal;
  textInput.reset();
}

void inputModel::resetForChat() {
  customPrompt.clear();
  suppressMenu = false;
  textInput.echoMode = term::EchoMode::Normal;
  textInput.placeholder = chatPlaceholder();
  textInput.reset();
}

std::string inputModel::chatPlaceholder() const {
  return "Send a message" + look->glyphs.ellipsis;
}

void inputModel::setLook(std::shared_ptr<const Look> l) {
  // Compared before look changes, since chatPlaceholder() depends on it; a wizard placeholder is
  // thus left alone.
  const bool chatPlaceholderShown = textInput.placeholder == chatPlaceholder();
  look = l ? std::move(l) : defaultLook();
  if (chatPlaceholderShown) textInput.placeholder = chatPlaceholder();
}

std::string detectFileDrop(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  if (text.empty()) return "";
  const bool ok = text.front() == '/' || text.front() == '~' || text.substr(0, 2) == "./" ||
                  text.substr(0, 3) == "../";
  if (!ok) return "";
  namespace fs = std::filesystem;
  fs::path path;
  if (text.front() == '~') {
    const auto home = platform::homeDir();
    if (home) {
      // Leading slashes go because joining an absolute path would replace the home directory:
      // "~/a" must give "a" under home, not "/a".
      std::string_view rest = text.substr(1);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      path = fs::path(*home) / std::string(rest);
    } else {
      path = std::string(text);
    }
  } else {
    path = std::string(text);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return "";
  // Works on the text alone, so ".." is resolved without following links; the stat below does
  // follow them and accepts a link to a file.
  abs = abs.lexically_normal();
  // A clean absolute path has no trailing separator: "/dir/file/" names "/dir/file".
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return abs.string();
}

}  // namespace telvor::tui
