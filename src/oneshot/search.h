#pragma once
// The search request built from the search flags, and the lean output made of the answer: shared
// by the search command and the MCP search tool, so that both ask and answer the same.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.h"

namespace telvor::oneshot {

// The longest time window of --days (~100 years).
inline constexpr int64_t kMaxSearchDays = 36500;

struct searchFlags {
  std::string query;
  std::vector<std::string> sources;
  int64_t days = 0;
  bool daysSet = false;
  int64_t agentID = 0;
  bool agentIDSet = false;
  int64_t defaultAgentID = 0;
  bool noQueryExpansion = false;
};

struct searchOutputResult {
  std::string Title;
  std::optional<std::string> URL;
  std::string SourceType;
  std::string Content;
  std::optional<std::string> UpdatedAt;
};

struct searchOutput {
  std::vector<searchOutputResult> Results;
};

// `now` is the current time in seconds since the epoch; it is a parameter so tests can fix it.
models::SearchRequest buildSearchRequest(const searchFlags& flags, int64_t now);

searchOutput toSearchOutput(models::SearchResponse response);

nlohmann::ordered_json toJson(const searchOutput& output);

}  // namespace telvor::oneshot
