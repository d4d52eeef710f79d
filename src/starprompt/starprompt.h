#pragma once
// The one-time question, before the chat starts, whether the user wants to star the project's
// repository through the GitHub command-line tool.
#include <cstdio>
#include <string>

namespace telvor::starprompt {

inline constexpr const char* kRepository = "telvor/telvor-cli";
inline constexpr const char* kRepositoryURL = "https://github.com/telvor/telvor-cli";

// Asks at most once per configuration directory, only at a terminal with "gh" installed.
// Never fails.
void MaybePrompt();

// The steps behind MaybePrompt, for tests.
std::string statePath();
bool hasBeenPrompted();
void markPrompted();
bool isGHInstalled();
// Asks on `out`, reads the answer from `in`, and stars through "gh" unless declined.
void askAndStar(std::FILE* in, std::FILE* out);

}  // namespace telvor::starprompt
