/*
 * Maps search flags to a request, and the server's answer to the smaller JSON shape that is
 * printed. The answer passes through toSearchOutput and then toJson, which fixes the key order.
 * Citation ids are dropped on the way.
 */
#include "oneshot/search.h"

#include <ctime>

#include "base/text.h"

namespace telvor::oneshot {

namespace {

std::string rfc3339(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace

models::SearchRequest buildSearchRequest(const searchFlags& flags, int64_t now) {
  models::SearchRequest request;
  request.Query = flags.query;
  for (const auto& piece : flags.sources) {
    // Pieces of only white space are dropped; if none remain, the "sources" key is omitted from
    // the encoded request.
    auto trimmed = base::trimSpace(piece);
    if (!trimmed.empty()) request.Sources.emplace_back(trimmed);
  }
  // With now = 1000000000 and 7 days, 604800 is subtracted and the cutoff is 2001-09-02T01:46:40Z.
  if (flags.daysSet) request.TimeCutoff = rfc3339(now - flags.days * 24 * 3600);
  // An explicit id wins even when it is 0, whereas a default of 0 means no agent is sent.
  if (flags.agentIDSet) {
    request.PersonaID = flags.agentID;
  } else if (flags.defaultAgentID != 0) {
    request.PersonaID = flags.defaultAgentID;
  }
  request.SkipQueryExpansion = flags.noQueryExpansion;
  return request;
}

searchOutput toSearchOutput(models::SearchResponse response) {
  searchOutput output;
  // An absent list therefore ends as "results": [], just like an empty one.
  if (!response.Results) return output;
  output.Results.reserve(response.Results->size());
  for (auto& r : *response.Results) {
    output.Results.push_back(searchOutputResult{std::move(r.Title), std::move(r.Link),
                                                std::move(r.SourceType), std::move(r.Content),
                                                std::move(r.UpdatedAt)});
  }
  return output;
}

nlohmann::ordered_json toJson(const searchOutput& output) {
  // Absent values become null, so each result has the same five keys.
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : output.Results) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["title"] = r.Title;
    item["url"] = optional(r.URL);
    item["source_type"] = r.SourceType;
    item["content"] = r.Content;
    item["updated_at"] = optional(r.UpdatedAt);
    results.push_back(std::move(item));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["results"] = std::move(results);
  return root;
}

}  // namespace telvor::oneshot
