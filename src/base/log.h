#pragma once
// The process-wide levelled logger: plain lines on stderr, "LEVEL message key=value ...", no
// time stamps. Created on first use, so commands that never log pay nothing for it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace telvor::base::log {

enum class Level { Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string>;

void setLevel(Level level);
Level level();
bool enabled(Level level);

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, m, f); }

// "key=value", quoting the value when it is empty or holds blanks, quotes or control characters.
std::string formatField(const Field& field);

}  // namespace telvor::base::log
