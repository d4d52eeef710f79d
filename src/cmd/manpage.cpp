#include "cmd/manpage.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

namespace telvor::cmd {

namespace {

// Text for a roff line: backslashes escaped, dashes kept as dashes (a "-" would be typeset as a
// hyphen, and copying an option from the page would break), the em dash as roff's own glyph.
std::string roffText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (text.substr(i, 3) == "\xe2\x80\x94") {
      out += "\\(em";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// One input line of running text; a line starting with a control character would be read as a
// request.
std::string roffLine(std::string_view line) {
  std::string out = roffText(line);
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out + "\n";
}

// Help text as paragraphs: a blank line starts a new one. The help's own line breaks were made
// for an 80-column terminal, so the formatter refills the lines; an indented line still starts a
// line of its own.
std::string roffParagraphs(std::string_view text) {
  std::string out = ".PP\n";
  std::size_t start = 0;
  bool inParagraph = false;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.empty()) {
      if (inParagraph) out += ".PP\n";
      inParagraph = false;
    } else {
      out += roffLine(line);
      inParagraph = true;
    }
    start = end + 1;
  }
  return out;
}

std::string roffPreformatted(std::string_view text) {
  std::string out = ".PP\n.nf\n.RS 4\n";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (line.starts_with(' ')) line.remove_prefix(1);
    out += roffLine(line);
    start = end + 1;
  }
  return out + ".RE\n.fi\n";
}

std::string flagTerm(const FlagDoc& flag) {
  std::vector<std::string> names;
  if (!flag.shortName.empty()) names.push_back("\\fB\\-" + roffText(flag.shortName) + "\\fR");
  if (!flag.longName.empty()) names.push_back("\\fB\\-\\-" + roffText(flag.longName) + "\\fR");
  std::string term;
  for (const auto& n : names) term += (term.empty() ? "" : ", ") + n;
  if (flag.takesValue) term += " \\fI" + roffText(flag.valueName) + "\\fR";
  return term;
}

std::string roffFlags(const std::vector<FlagDoc>& flags) {
  std::string out;
  for (const auto& flag : flags) {
    out += ".TP\n" + flagTerm(flag) + "\n" + roffLine(flag.help);
    if (!flag.values.empty()) {
      std::string values;
      for (const auto& v : flag.values) values += (values.empty() ? "" : ", ") + v;
      out += roffLine("Known values: " + values + ".");
    }
  }
  return out;
}

std::string usageLine(const std::string& rootName, const CommandDoc& command) {
  std::string line = "\\fB" + roffText(rootName) + " " + roffText(command.name) + "\\fR";
  if (!command.flags.empty()) line += " [\\fIflags\\fR]";
  for (const auto& arg : command.args) line += " [\\fI" + roffText(arg.name) + "\\fR]";
  return line;
}

// Exit statuses are a public interface that scripts branch on; they are not part of the tree.
const std::vector<std::pair<int, std::string_view>>& exitStatuses() {
  static const std::vector<std::pair<int, std::string_view>> statuses = {
      {0, "success"},
      {1, "general failure, including an unknown command or flag"},
      {2, "bad request or invalid arguments"},
      {3, "not configured: no personal access token"},
      {4, "authentication failure: the token was refused or access is blocked"},
      {5, "server unreachable"},
      {6, "rate limited by the server"},
      {7, "timed out"},
      {8, "server error"},
      {9, "not available on this server"},
  };
  return statuses;
}

const std::vector<std::pair<std::string_view, std::string_view>>& environment() {
  static const std::vector<std::pair<std::string_view, std::string_view>> variables = {
      {"TELVOR_SERVER_URL", "The knowledge server's address."},
      {"TELVOR_PAT", "The personal access token."},
      {"TELVOR_PERSONA_ID", "The default agent's id."},
      {"TELVOR_STREAM_MARKDOWN", "Progressive markdown rendering in the chat (true or false)."},
      {"TELVOR_API_PREFIX", "The path of the server's API (default /api)."},
      {"XDG_CONFIG_HOME", "The configuration directory (default ~/.config)."},
      {"NO_COLOR", "Any non-empty value switches colour off in the chat."},
      {"TELVOR_THEME",
       "The chat's palette: light or dark, whatever the terminal's background (read from the "
       "terminal or from COLORFGBG) suggests."},
  };
  return variables;
}

}  // namespace

std::string manPage(const CommandDoc& root, const std::string& version) {
  const std::string name = roffText(root.name);
  std::string out;
  out += ".\\\" Generated from the command tree by \"" + name + " manpage\"; do not edit.\n";
  std::string upper;
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  out += fmt::format(".TH {} 1 \"\" \"{}\" \"User Commands\"\n", upper, roffText(version));

  out += ".SH NAME\n" + name + " \\- " + roffText(root.shortHelp) + "\n";

  out += ".SH SYNOPSIS\n.B " + name + "\n[\\fIcommand\\fR] [\\fIflags\\fR] [\\fIarguments\\fR]\n";

  out += ".SH DESCRIPTION\n";
  out += roffParagraphs(root.longHelp);
  if (!root.footer.empty()) out += roffParagraphs(root.footer);

  out += ".SH OPTIONS\n" + roffFlags(root.flags);

  out += ".SH COMMANDS\n";
  for (const auto& command : root.commands) {
    out += ".SS " + roffText(command.name) + "\n";
    out += usageLine(root.name, command) + "\n";
    out += roffParagraphs(command.longHelp);
    if (!command.flags.empty()) out += ".PP\nFlags:\n.RS 4\n" + roffFlags(command.flags) + ".RE\n";
    if (!command.examples.empty()) {
      out += ".PP\nExamples:\n" + roffPreformatted(command.examples);
    }
  }

  out += ".SH ENVIRONMENT\nEnvironment variables override the configuration file.\n";
  for (const auto& [variable, meaning] : environment()) {
    out += ".TP\n.B " + roffText(variable) + "\n" + roffLine(meaning);
  }

  out += ".SH FILES\n.TP\n.I ~/.config/telvor\\-cli/config.json\n";
  out += "The settings, in $XDG_CONFIG_HOME/telvor\\-cli/ when that variable is set.\n";

  out += ".SH EXIT STATUS\n";
  for (const auto& [code, meaning] : exitStatuses()) {
    out += fmt::format(".TP\n.B {}\n{}", code, roffLine(meaning));
  }
  return out;
}

}  // namespace telvor::cmd
