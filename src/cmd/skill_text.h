#pragma once
// The skill file that teaches AI coding agents when and how to call the one-shot commands.

#include <string_view>

namespace telvor::cmd {

// The whole SKILL.md, as installed.
std::string_view skillText();

}  // namespace telvor::cmd
