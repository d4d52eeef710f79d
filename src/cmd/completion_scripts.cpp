/*
 * Generates the bash, zsh and fish completion scripts as text from one CommandDoc tree;
 * completionScript picks the generator by shell name. Help texts and value lists are quoted for
 * the target shell before they are spliced in, while command names and many flag spellings go in
 * bare, so those must stay plain words without spaces or shell characters. Flags and arguments are
 * written for the root and its direct subcommands, not for deeper levels.
 */
#include "cmd/completion_scripts.h"

#include <fmt/format.h>

namespace telvor::cmd {

namespace {

// The text inside a single-quoted shell word, for bash and zsh.
std::string shQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A single-quoted word for fish, where a backslash escapes a quote or another backslash.
std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Help texts span several lines; a completion menu shows one.
std::string firstLine(std::string_view text) {
  // Without a newline, find returns npos and substr takes the whole text.
  return std::string(text.substr(0, text.find('\n')));
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

std::vector<std::string> commandNames(const CommandDoc& root) {
  std::vector<std::string> names;
  for (const auto& c : root.commands) names.push_back(c.name);
  return names;
}

// Words that may follow a command: its subcommands, then the known values of its arguments.
std::vector<std::string> positionalWords(const CommandDoc& command) {
  std::vector<std::string> words = commandNames(command);
  for (const auto& arg : command.args)
    words.insert(words.end(), arg.values.begin(), arg.values.end());
  return words;
}

std::vector<std::string> allSpellings(const CommandDoc& command) {
  std::vector<std::string> out;
  for (const auto& flag : command.flags) {
    for (auto& s : flagSpellings(flag)) out.push_back(std::move(s));
  }
  return out;
}

std::string scriptHeader(std::string_view shell, std::string_view loadLine,
                         const CommandDoc& root) {
  return fmt::format(
      "# {} completion for {}. Generated from the command tree by \"{} completion {}\".\n"
      "# To load it into the current shell: {}\n",
      shell, root.name, root.name, shell, loadLine);
}

// bash ---------------------------------------------------------------------------------------

void bashCommandCase(std::string& out, const CommandDoc& command, const std::string& label) {
  // Writes one branch of the script's case on $command, setting the flags and words that its last
  // step offers. The label is pasted as it is, so the caller must pass a valid case pattern.
  out += fmt::format("    {})\n", label);
  out += fmt::format("      flags={}\n", shQuote(join(allSpellings(command), " ")));
  out += fmt::format("      words={}\n", shQuote(join(positionalWords(command), " ")));
  out += "      ;;\n";
}

// Case patterns ("command --flag") of the flags that take a value, under `key` (the command's
// name, empty at the root).
std::vector<std::string> valuePatterns(const FlagDoc& flag, const std::string& key) {
  // The patterns must have the same form as "$command $flag" in the script. At the root the key is
  // empty, so a pattern begins with a space: ' --name'.
  std::vector<std::string> patterns;
  for (const auto& spelling : flagSpellings(flag))
    patterns.push_back(shQuote(key + " " + spelling));
  return patterns;
}

// Writes the branches that complete a flag's value. A flag with a known set gets its own branch
// offering that set, and the free-form flags are gathered into one branch at the end. Both kinds
// return from the shell function, so the general completion of flags and words is not reached.
void bashValueCases(std::string& out, const CommandDoc& root) {
  std::vector<std::string> freeForm;
  const auto add = [&](const CommandDoc& command, const std::string& key) {
    for (const auto& flag : command.flags) {
      if (!flag.takesValue) continue;
      auto patterns = valuePatterns(flag, key);
      if (flag.values.empty()) {
        freeForm.insert(freeForm.end(), patterns.begin(), patterns.end());
        continue;
      }
      out += fmt::format("    {})\n", join(patterns, " | "));
      out += fmt::format("      COMPREPLY=($(compgen -W {} -- \"$cur\"))\n      return\n      ;;\n",
                         shQuote(join(flag.values, " ")));
    }
  };
  add(root, "");
  for (const auto& command : root.commands) add(command, command.name);
  // A branch without a pattern would be a syntax error in the script, so none is written.
  if (freeForm.empty()) return;
  // A value of the user's own: whatever bash completes by default (file names).
  out += fmt::format("    {})\n", join(freeForm, " | \\\n    "));
  // The redirect hides the error from a bash that has no compopt.
  out += "      compopt -o default 2>/dev/null\n      COMPREPLY=()\n      return\n      ;;\n";
}

}  // namespace

std::string bashCompletion(const CommandDoc& root) {
  std::string fn = "_" + root.name;
  // Hyphens become underscores, so telvor-cli gives the function _telvor_cli.
  for (char& c : fn) {
    if (c == '-') c = '_';
  }
  std::string out = scriptHeader("bash", "source <(" + root.name + " completion bash)", root);
  out += fmt::format("\n{}() {{\n", fn);
  // The script first finds the flag whose value is being typed. For "--agent-id=3" bash sees the
  // words --agent-id, = and 3, so with the cursor on 3 the previous word is "=" and the flag is
  // two words back. Right after the "=", the current word is emptied so that the whole set of
  // values is offered. The loop then looks for the subcommand, the first word that is neither a
  // flag nor a root flag's value.
  out += R"(  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local flag=$prev
  # bash splits "--flag=value" at the "=".
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD >= 2)); then
    flag=${COMP_WORDS[COMP_CWORD-2]}
  fi

  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
)";
  // Root flags that take a value make the loop skip one more word; otherwise that value would be
  // taken for the command name.
  std::vector<std::string> rootValueFlags;
  for (const auto& flag : root.flags) {
    if (!flag.takesValue) continue;
    for (auto& s : flagSpellings(flag)) rootValueFlags.push_back(std::move(s));
  }
  if (!rootValueFlags.empty()) {
    out += fmt::format("      {}) ((i++)) ;;\n", join(rootValueFlags, " | "));
  }
  out += R"(      -*) ;;
      *)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  local flags words
  case $command in
)";
  // The root's label is a quoted empty string, because $command stays empty until a subcommand has
  // been typed.
  bashCommandCase(out, root, "\"\"");
  for (const auto& command : root.commands) bashCommandCase(out, command, command.name);
  // An unknown command returns with no suggestions. The value branches come before the general
  // step, since a flag's value must not be completed as a command or argument.
  out += "    *)\n      return\n      ;;\n  esac\n\n  case \"$command $flag\" in\n";
  bashValueCases(out, root);
  out += R"(  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
}

)";
  out += fmt::format("complete -F {} {}\n", fn, root.name);
  return out;
}

// zsh ----------------------------------------------------------------------------------------

namespace {

// Text inside the brackets of an _arguments spec.
std::string zshBracketText(std::string_view text) {
  std::string out;
  for (char c : firstLine(text)) {
    // A bare "]" would end the help text early, and a bare backslash would act on the character
    // after it.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zshValueAction(const std::vector<std::string>& values) {
  // The values bash and zsh give "(bash zsh)", the literal list form of an _arguments action.
  // Without known values the shell's default completion is used.
  return values.empty() ? "_default" : "(" + join(values, " ") + ")";
}

// Builds one _arguments spec. A switch with two names gives '(--quiet -q)'{--quiet,-q}'[help]':
// the braces stay outside the quotes so that zsh expands them to one spec per name, and the list
// in front keeps the other name from being offered once one is used. A single name with a value
// gives --agent-id='[help]:agent-id:_default'.
std::string zshFlagSpec(const FlagDoc& flag) {
  const std::vector<std::string> spellings = flagSpellings(flag);
  std::string names;
  std::string exclusions;
  if (spellings.size() > 1) {
    exclusions = shQuote("(" + join(spellings, " ") + ")");
    std::vector<std::string> withValue;
    for (const auto& s : spellings) {
      // The trailing "=" lets the value follow either after an equals sign or as the next word.
      // Short names do not get it.
      withValue.push_back(flag.takesValue && s.starts_with("--") ? s + "=" : s);
    }
    names = "{" + join(withValue, ",") + "}";
  } else {
    // documentApp makes flags only from options that have a long or short name, so the first
    // spelling exists.
    names = flag.takesValue && spellings[0].starts_with("--") ? spellings[0] + "=" : spellings[0];
  }
  std::string rest = "[" + zshBracketText(flag.help) + "]";
  if (flag.takesValue) {
    const std::string label = flag.longName.empty() ? flag.shortName : flag.longName;
    rest += ":" + label + ":" + zshValueAction(flag.values);
  }
  return exclusions + names + shQuote(rest);
}

// Puts each spec on its own line behind a backslash, so that the call stays one shell command. The
// tail entries are added unchanged and must already be quoted.
std::string zshArgumentsCall(const CommandDoc& command, const std::vector<std::string>& tail,
                             const std::string& indent) {
  std::vector<std::string> specs;
  for (const auto& flag : command.flags) specs.push_back(zshFlagSpec(flag));
  specs.insert(specs.end(), tail.begin(), tail.end());
  std::string out = indent + "_arguments -C";
  for (const auto& spec : specs) out += " \\\n" + indent + "  " + spec;
  return out;
}

std::string zshDescribeEntry(const CommandDoc& command) {
  std::string help;
  for (char c : firstLine(command.shortHelp)) {
    // _describe separates the name from its help at a colon, so colons in the help are escaped:
    // "Note: x" becomes "Note\: x".
    if (c == ':') help += '\\';
    help += c;
  }
  return shQuote(command.name + ":" + help);
}

}  // namespace

std::string zshCompletion(const CommandDoc& root) {
  // The hyphens stay here, unlike in bash. The same name is compared with $funcstack[1] at the end
  // of the script.
  const std::string fn = "_" + root.name;
  std::string out = "#compdef " + root.name + "\n";
  out += scriptHeader("zsh", "source <(" + root.name + " completion zsh)", root);
  out += fmt::format("\n{}() {{\n", fn);
  out += "  local context state state_descr line ret=1\n  typeset -A opt_args\n";
  out += "  local -a commands=(\n";
  for (const auto& command : root.commands) out += "    " + zshDescribeEntry(command) + "\n";
  out += "  )\n\n";
  // The first word leads to the state "command" and later words to "argument". The double colon
  // after the star narrows $words to the normal arguments, which makes $words[1] the subcommand's
  // name in the case below.
  out += zshArgumentsCall(root, {"'1: :->command'", "'*:: :->argument'"}, "  ") + " && ret=0\n\n";
  out += "  case $state in\n    command)\n";
  out += fmt::format("      _describe -t commands {} commands && ret=0\n      ;;\n",
                     shQuote(root.name + " command"));
  out += "    argument)\n      case $words[1] in\n";
  for (const auto& command : root.commands) {
    std::vector<std::string> positional;
    for (const auto& arg : command.args) {
      // Free text has nothing to complete; the message alone names the argument.
      const std::string action = arg.values.empty() ? " " : zshValueAction(arg.values);
      // The leading double colon marks an optional positional argument. The argument shell of the
      // completion command becomes '::shell:(bash zsh fish)'.
      positional.push_back(shQuote("::" + arg.name + ":" + action));
    }
    out += "        " + command.name + ")\n";
    out += zshArgumentsCall(command, positional, "          ") + " && ret=0\n";
    out += "          ;;\n";
  }
  out += "      esac\n      ;;\n  esac\n  return ret\n}\n\n";
  // Autoloaded from fpath the file is the function's body; sourced, it registers the function.
  out += fmt::format(
      "if [[ $funcstack[1] == {0} ]]; then\n  {0} \"$@\"\nelse\n  compdef {0} {1}\nfi\n", fn,
      root.name);
  return out;
}

// fish ---------------------------------------------------------------------------------------

std::string fishCompletion(const CommandDoc& root) {
  std::string out = scriptHeader("fish", root.name + " completion fish | source", root);
  const std::string head = "complete -c " + root.name;
  out += "\n# Only what is listed here; file names where a flag takes a value of the user's own.\n";
  // Turns file names off for the whole command; flagLine turns them on again with -F for free-form
  // values.
  out += head + " -f\n";

  // Writes one complete line for a flag. The condition is pasted unquoted and must reach -n as a
  // single word, so a caller quotes it when it contains a space.
  const auto flagLine = [&](const std::string& condition, const FlagDoc& flag) {
    std::string line = head + " -n " + condition;
    if (!flag.shortName.empty()) line += " -s " + flag.shortName;
    if (!flag.longName.empty()) line += " -l " + flag.longName;
    if (flag.takesValue) {
      // -r demands a value and -F allows files. -x demands a value and shuts files out, so a known
      // set offers only its own entries.
      line += flag.values.empty() ? " -r -F" : " -x -a " + fishQuote(join(flag.values, " "));
    }
    return line + " -d " + fishQuote(firstLine(flag.help)) + "\n";
  };

  const std::string atRoot = "__fish_use_subcommand";
  for (const auto& flag : root.flags) out += flagLine(atRoot, flag);
  for (const auto& command : root.commands) {
    out += fmt::format("{} -n {} -a {} -d {}\n", head, atRoot, command.name,
                       fishQuote(firstLine(command.shortHelp)));
  }
  for (const auto& command : root.commands) {
    const std::string within = fishQuote("__fish_seen_subcommand_from " + command.name);
    out += "\n";
    for (const auto& flag : command.flags) out += flagLine(within, flag);
    for (const auto& arg : command.args) {
      // File names are already off, so a free-text argument has nothing to offer and gets no line.
      if (arg.values.empty()) continue;
      out += fmt::format("{} -n {} -a {} -d {}\n", head, within, fishQuote(join(arg.values, " ")),
                         fishQuote(firstLine(arg.help)));
    }
  }
  return out;
}

const std::vector<std::string>& completionShells() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid. The names must match those handled in completionScript: the completion command accepts
  // whatever is listed here, and a name without a generator would print an empty script.
  static const std::vector<std::string> shells = {"bash", "zsh", "fish"};
  return shells;
}

std::optional<std::string> completionScript(const CommandDoc& root, std::string_view shell) {
  if (shell == "bash") return bashCompletion(root);
  if (shell == "zsh") return zshCompletion(root);
  if (shell == "fish") return fishCompletion(root);
  return std::nullopt;
}

}  // namespace telvor::cmd
