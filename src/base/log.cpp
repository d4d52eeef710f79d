/*
 * Filters by a process-wide atomic level, then builds the complete line and hands it to one shared
 * spdlog logger. Fields are quoted only where their value would blur the key=value layout.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>

#include "base/text.h"

namespace telvor::base::log {

namespace {

std::atomic<Level> currentLevel{Level::Info};

spdlog::logger& sink() {
  // stderr, unbuffered, the whole line formatted by us.
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("telvor", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%v");
    // Lets everything through, since write() has already filtered by level.
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // Bytes of 0x80 and above do not force quotes, so "café" stays bare while "a b" is quoted.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void setLevel(Level level) { currentLevel.store(level); }
Level level() { return currentLevel.load(); }
bool enabled(Level level) { return level >= currentLevel.load(); }

std::string formatField(const Field& field) {
  std::string out(field.first);
  out += '=';
  out += needsQuoting(field.second) ? quote(field.second) : field.second;
  return out;
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  std::string line(levelName(level));
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += formatField(f);
  }
  // Sent as info whatever the level, because the level name is already part of the line.
  sink().info(line);
}

}  // namespace telvor::base::log
