// The demo knowledge base of Fernhollow Instruments, a (fictional) maker of weather stations: a
// dozen documents, three agents, a ranked search and a chat that answers from the documents with
// the server's streamed packet sequence, at a pace a person can watch (FAKE_SERVER_PACE_MS per
// packet, 30 by default; 0 for tests and benchmarks).

#include "demo.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace telvor::fake {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCompany = "Fernhollow Instruments";

// ---------------------------------------------------------------------------------------------
// The content: documents, agents and the query-expansion table.

struct Document {
  // Identifies the document in citation packets and search results; composeAnswer copies it into
  // the segment that cites the document.
  std::string id;
  std::string title;
  std::string link;
  // Compared verbatim with the source filters of a request and of an agent, so a new document
  // needs one of the spellings that Agent::sources uses, or a search limited by source passes it
  // over.
  std::string sourceType;
  int ageDays;  // last updated this many days before now
  std::string content;
};

// Returns the same static vector on each call. Hit keeps raw pointers into it and Index keeps its
// statistics by position, so the list must not change or be reordered once it has been built.
const std::vector<Document>& documents() {
  static const std::vector<Document> docs = {
      {"hr-pto-policy", "Paid Time Off Policy", "https://intranet.fernhollow.example/hr/pto",
       "file", 120,
       "Every employee receives 27 days of paid time off per calendar year, plus the public "
       "holidays of their office. Vacation requests go through the People portal at least two "
       "weeks ahead for absences longer than three days. Up to five unused days carry over to "
       "the next year and expire on March 31. Sick leave is separate from paid time off and "
       "needs a doctor's note after three consecutive days."},
      {"hr-remote-work", "Remote Work and Travel Expenses",
       "https://intranet.fernhollow.example/hr/remote-work", "file", 200,
       "Employees may work remotely up to three days a week after agreeing a schedule with their "
       "manager. Home office equipment is reimbursed up to 600 euros every three years. Travel "
       "is booked through the travel desk; train is preferred over flights for trips under six "
       "hours. Expense reports are due within 30 days of the trip."},
      {"eng-deploy-process", "Deployment Process for the Skylark Cloud",
       "https://wiki.fernhollow.example/eng/deployment-process", "wiki", 45,
       "Releases of the Skylark Cloud ship on a weekly release train every Tuesday at 10:00 "
       "CET. A release candidate is cut on Monday, deployed to staging, and must pass the "
       "end-to-end suite and a manual smoke test. Production deployment is a canary rollout: 5 "
       "percent of stations for one hour, then everyone. Rollbacks use the previous container "
       "image and need no approval. Hotfixes outside the train need sign-off from the on-call "
       "lead."},
      {"eng-oncall-runbook", "On-call Rotation and Incident Response Runbook",
       "https://wiki.fernhollow.example/eng/oncall", "wiki", 30,
       "The platform team runs a weekly on-call rotation that hands over on Mondays at 09:00. "
       "The on-call engineer acknowledges pages within 15 minutes, opens an incident channel, "
       "and names an incident lead for anything customer-facing. Severity 1 incidents are "
       "escalated to the head of engineering immediately. Every severity 1 or 2 incident gets "
       "a blameless postmortem within five working days."},
      {"eng-postmortem-ingest", "Postmortem: Telemetry Ingest Outage",
       "https://wiki.fernhollow.example/eng/postmortems/ingest-outage", "wiki", 6,
       "Last week the telemetry ingest service was down for 2 hours and 10 minutes, and "
       "readings from about 18,000 stations were delayed. The root cause was an expired TLS "
       "certificate on the message broker, which the renewal job skipped after a configuration "
       "change. No readings were lost: stations buffered them and re-sent after recovery. "
       "Actions: alert 14 days before any certificate expires, and add the broker to the "
       "renewal job's test."},
      {"sec-access-tokens", "Security Policy: Passwords and Personal Access Tokens",
       "https://wiki.fernhollow.example/security/tokens", "wiki", 90,
       "Use the company password manager for every work account and turn on two-factor "
       "authentication. Personal access tokens are created in the account settings, expire "
       "after 90 days, and must never be committed to a repository or pasted into chat. A "
       "leaked token is revoked at once and reported to the security team."},
      {"eng-onboarding", "Onboarding Checklist for New Engineers",
       "https://wiki.fernhollow.example/eng/onboarding", "wiki", 60,
       "In the first week a new engineer gets a laptop and accounts, pairs with a buddy from "
       "their team, and builds the station firmware and the Skylark Cloud locally. By the end "
       "of week two they ship a small change through the release train. The checklist also "
       "covers the security training, the on-call shadow shift in month two, and a visit to "
       "the calibration lab."},
      {"eng-roadmap", "Engineering Roadmap: Third Quarter",
       "https://drive.fernhollow.example/roadmap-q3", "file", 75,
       "The third quarter focuses on three goals: the Skylark S4 station with a solar-only "
       "power budget, moving telemetry storage to a columnar database to cut query costs by "
       "half, and a public API for agricultural customers. Hiring adds two firmware engineers "
       "and one site reliability engineer."},
      {"support-escalation", "Customer Support Escalation Guide",
       "https://support.fernhollow.example/internal/escalation", "tickets", 25,
       "Support tickets are answered within one working day. A ticket is escalated to "
       "engineering when a station reports impossible values after a recalibration, when more "
       "than ten stations of one customer go silent, or when a customer's data export fails "
       "twice. Escalations name the station serial numbers and attach the last 24 hours of "
       "diagnostics."},
      {"office-locations", "Offices and Facilities", "https://intranet.fernhollow.example/offices",
       "web", 300,
       "Fernhollow Instruments has offices in Brightmoor (headquarters and calibration lab), "
       "Lindqvist Harbour (sales and support) and a small firmware team in Castellane. Visitors "
       "register at reception. The Brightmoor lab is closed on Fridays for maintenance."},
      {"product-calibration", "Skylark S3 Calibration Procedure",
       "https://drive.fernhollow.example/skylark-s3-calibration", "file", 150,
       "Each Skylark S3 station is calibrated in the Brightmoor lab before shipping: the "
       "temperature sensor against two reference baths, the humidity sensor in the salt "
       "chamber, and the anemometer in the wind tunnel at three speeds. Field recalibration is "
       "due every 24 months; the station reports its calibration date in its diagnostics."},
      {"chat-auth-migration", "Thread: auth migration status",
       "https://chat.fernhollow.example/c/platform/4411", "chat", 3,
       "Update on the auth migration: the Skylark Cloud dashboard now signs in through the new "
       "identity service, and personal access tokens issued before May keep working until they "
       "expire. The mobile app moves next sprint. Blocker: the legacy export API still checks "
       "sessions itself; the platform team owns that fix."},
  };
  return docs;
}

// An agent is a name plus an optional limit on the sources it searches. Sessions store only the id
// and look the agent up again through findAgent.
struct Agent {
  int64_t id;
  std::string name;
  std::string description;
  bool isDefault;
  bool isListed;
  std::vector<std::string> sources;  // the source types its searches are limited to; empty: all
};

// Id 0 has to exist: a chat request that names no persona falls back to it, and the seeded
// conversations use it too. Removing an agent at run time would break sessions that refer to it,
// since their agent is looked up without a null check.
const std::vector<Agent>& agents() {
  static const std::vector<Agent> list = {
      {0,
       "Fernhollow Assistant",
       "Answers questions from all of Fernhollow's documents",
       true,
       true,
       {}},
      {3, "People & Policies", "HR, travel and security policies", false, true, {"file", "wiki"}},
      {7, "Pricing Draft", "Experimental pricing helper (not yet released)", false, false, {}},
  };
  return list;
}

// Query expansion: extra terms searched, at a lower weight, for a term of the query.
const std::map<std::string, std::vector<std::string>>& expansions() {
  // Keys and extras must be single lower-case words, because they are compared with the output of
  // tokenize. Matching is exact, with no stemming, which is why "token" has to lead to "tokens".
  // Extras are not expanded in turn: "deploy" adds "deployment" and "release", but not the
  // "rollout" listed under "deployment".
  static const std::map<std::string, std::vector<std::string>> table = {
      {"pto", {"paid", "time", "off", "vacation"}},
      {"vacation", {"paid", "time", "off"}},
      {"holiday", {"vacation", "paid", "time", "off"}},
      {"deploy", {"deployment", "release"}},
      {"deployment", {"release", "rollout"}},
      {"release", {"deployment"}},
      {"outage", {"incident", "postmortem", "down"}},
      {"incident", {"outage", "postmortem"}},
      {"wfh", {"remote"}},
      {"token", {"tokens"}},
      {"pat", {"personal", "access", "tokens"}},
  };
  return table;
}

// Words dropped from queries by keywords. The entries must be lower case, as tokenize produces
// them. Documents are indexed with these words included, so they still count towards a document's
// length.
const std::set<std::string>& stopWords() {
  static const std::set<std::string> words = {
      "a",     "an",  "and", "are",   "as",   "at",   "be",    "can",  "do",   "does", "for",
      "from",  "get", "how", "i",     "in",   "is",   "it",    "me",   "my",   "of",   "on",
      "or",    "our", "the", "there", "this", "to",   "was",   "we",   "what", "when", "where",
      "which", "who", "why", "with",  "you",  "your", "about", "tell", "us",   "did",  "have"};
  return words;
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

int paceMs() {
  const char* value = std::getenv("FAKE_SERVER_PACE_MS");
  if (value == nullptr || *value == '\0') return 30;
  return std::max(0, std::atoi(value));
}

// Formats a time as UTC to whole seconds, such as 2025-01-31T09:15:00+00:00. That is 25 characters
// and the terminator, well within the buffer.
std::string isoTime(std::time_t t) {
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return buffer;
}

// Reads "2025-01-31T09:15:00Z" or "...+00:00" (UTC only, which is what clients send).
std::optional<std::time_t> parseIsoTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // Parsing stops after the seconds, so the zone suffix is left unread and timegm takes the fields
  // as UTC. Text that does not match up to that point gives nullopt, which handleSearch turns into
  // a 422.
  if (in.fail()) return std::nullopt;
  return ::timegm(&tm);
}

// Builds a random id in the layout of a version 4 UUID: the third group starts with a fixed 4 and
// the fourth with a fixed a. The rest comes from separate bits of two 64-bit draws. The text is 36
// characters long.
std::string randomId() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  // The generator is shared by the threads that serve requests, and each draw changes its state.
  // Some callers already hold the store's mutex; this function takes no other lock, so the two are
  // always acquired in the same order.
  std::lock_guard lock(mutex);
  const uint64_t a = random(), b = random();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x-%04x-4%03x-a%03x-%012llx",
                static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16) & 0xffff,
                static_cast<unsigned>(a) & 0xfff, static_cast<unsigned>(b >> 48) & 0xfff,
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buffer;
}

// Splits text into lower-case runs of letters and digits; everything else separates. "Skylark S3"
// becomes "skylark" and "s3", and "end-to-end" becomes "end", "to", "end". Documents and queries
// both go through here, which is what makes their terms comparable.
std::vector<std::string> tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  // The unsigned type matters: passing a negative char to isalnum or tolower is undefined, and
  // bytes above 127 are negative where char is signed.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      current.push_back(static_cast<char>(std::tolower(c)));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<std::string> keywords(const std::string& text) {
  std::vector<std::string> out;
  for (auto& token : tokenize(text)) {
    if (!stopWords().count(token) && std::find(out.begin(), out.end(), token) == out.end()) {
      out.push_back(std::move(token));
    }
  }
  return out;
}

// Cuts text after the given number of sentences, where a sentence ends at a period followed by a
// space. For "A. B. C." and a count of 2 the result is "A. B.", without the space after it. Text
// with fewer such breaks comes back whole.
std::string firstSentences(const std::string& text, int count) {
  std::size_t end = 0;
  for (int i = 0; i < count; ++i) {
    auto dot = text.find(". ", end);
    if (dot == std::string::npos) return text;
    end = dot + 1;
  }
  return text.substr(0, end);
}

// Typed field readers that never throw: a missing or ill-typed field reads as absent.
std::optional<std::string> stringField(const Json& object, const char* key) {
  // The contains test has to come before the subscript: on a const Json, operator[] with a missing
  // key is undefined and does not create the entry. The is_object test also covers a body that
  // failed to parse.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// Only JSON integers count; 3.0 or "3" reads as absent, and the caller then applies its default.
std::optional<int64_t> intField(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer())
    return std::nullopt;
  return object[key].get<int64_t>();
}

// Absent, null and non-boolean values all read as false.
bool boolField(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() &&
         object[key].get<bool>();
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void sendDetail(httplib::Response& res, int status, const std::string& detail) {
  sendJson(res, status, Json{{"detail", detail}});
}

// Returns a pointer into the static agent list, valid for the life of the process, or null for an
// unknown id.
const Agent* findAgent(int64_t id) {
  for (const auto& agent : agents()) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Search: BM25 over title and content (the title counted twice).

struct Hit {
  const Document* doc;
  double score;
};

// The default value means no restriction by source or date, with query expansion on; the seeded
// conversations search with exactly that.
struct SearchFilters {
  std::vector<std::string> sources;  // empty: every source
  std::optional<std::time_t> cutoff;
  bool expand = true;
};

class Index {
 public:
  // Gathers what bm25 needs in one pass: how often each term occurs in each document, in how many
  // documents it occurs, and how long each document is. Entry i of termFreq_ and lengths_ belongs
  // to entry i of documents().
  Index() {
    for (const auto& doc : documents()) {
      auto tokens = tokenize(doc.title + " " + doc.title + " " + doc.content);
      std::map<std::string, int> freq;
      for (const auto& t : tokens) ++freq[t];
      // The map holds each term once, so a document adds at most 1 to a term's count however often
      // it repeats the term. This has to happen before freq is moved away below.
      for (const auto& entry : freq) ++docFreq_[entry.first];
      lengths_.push_back(static_cast<double>(tokens.size()));
      termFreq_.push_back(std::move(freq));
    }
    // Runs after the loop over the documents because it divides by their final number.
    for (double l : lengths_) avgLength_ += l / static_cast<double>(lengths_.size());
  }

  // Scores each document that passes the source and date filters, sorts by score, and drops those
  // far behind the best. It reads only data fixed at construction, so callers need no lock. A
  // query without matching terms returns an empty list.
  std::vector<Hit> search(const std::string& query, const SearchFilters& filters) const {
    std::map<std::string, double> terms;  // term -> weight
    for (const auto& word : keywords(query)) {
      // Assignment here and emplace below together make sure a word the user typed keeps full
      // weight. For "pto vacation", "pto" first adds "vacation" at 0.5, then the typed "vacation"
      // raises it to 1.0; an extra that is already present is left as it is.
      terms[word] = 1.0;
      if (!filters.expand) continue;
      if (auto it = expansions().find(word); it != expansions().end()) {
        for (const auto& extra : it->second) terms.emplace(extra, 0.5);
      }
    }
    const auto now = std::time(nullptr);
    std::vector<Hit> hits;
    const auto& docs = documents();
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const auto& doc = docs[i];
      if (!filters.sources.empty() && std::find(filters.sources.begin(), filters.sources.end(),
                                                doc.sourceType) == filters.sources.end()) {
        continue;
      }
      // A document's date moves with the clock, as its age is fixed in days. With a cutoff ten
      // days ago, the 6-day-old postmortem stays and the 25-day-old escalation guide is skipped.
      if (filters.cutoff && now - doc.ageDays * 86400 < *filters.cutoff) continue;
      const double score = bm25(i, terms);
      // Every matching term adds a positive amount, so a score of 0 means that no term occurs in
      // the document.
      if (score > 0) hits.push_back({&doc, score});
    }
    // Best score first; equal scores keep the order of documents(), so the same query gives the
    // same ranking each time.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.score > b.score; });
    // Only documents in the same league as the best one count as relevant.
    if (!hits.empty()) {
      // Relies on the sort above, which puts the best score in front. With a best score of 5.0 the
      // floor is 1.5, and a document scoring 1.4 is dropped. The best document itself always
      // stays.
      const double floor = hits.front().score * 0.3;
      hits.erase(
          std::remove_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.score < floor; }),
          hits.end());
    }
    return hits;
  }

 private:
  // Adds up, for each query term found in the document, its weight times its rarity times a
  // term-frequency factor that levels off. In a document of average length, one occurrence gives a
  // factor of 1 and two give 4.4 / 3.2 = 1.375; the factor stays below 2.2. Longer documents gain
  // less from the same count.
  double bm25(std::size_t doc, const std::map<std::string, double>& terms) const {
    constexpr double k1 = 1.2, b = 0.75;
    const double n = static_cast<double>(lengths_.size());
    double score = 0;
    for (const auto& [term, weight] : terms) {
      auto tf = termFreq_[doc].find(term);
      if (tf == termFreq_[doc].end()) continue;
      // Cannot throw: a term present in termFreq_ for this document was counted in docFreq_ by the
      // constructor.
      const double df = docFreq_.at(term);
      // The 1 inside the logarithm keeps the result above zero even for a term found in every
      // document. With 12 documents, a term found in one gives log(1 + 11.5 / 1.5), about 2.16,
      // and a term found in all of them gives about 0.04.
      const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
      const double f = tf->second;
      score += weight * idf * f * (k1 + 1) / (f + k1 * (1 - b + b * lengths_[doc] / avgLength_));
    }
    return score;
  }

  std::vector<std::map<std::string, int>> termFreq_;
  std::map<std::string, int> docFreq_;
  std::vector<double> lengths_;
  double avgLength_ = 0;
};

// Built on the first call; the language guarantees a single construction even when several threads
// arrive at once. Afterwards the index is only read.
const Index& index() {
  static const Index built;
  return built;
}

std::string updatedAt(const Document& doc) {
  return isoTime(std::time(nullptr) - doc.ageDays * 86400);
}

// A document as the stream's search packets carry it.
Json searchDocJson(const Hit& hit) {
  // The blurb is the first sentence only, while the score is rounded to three decimals, so 4.56789
  // is sent as 4.568.
  return Json{{"document_id", hit.doc->id},
              {"semantic_identifier", hit.doc->title},
              {"link", hit.doc->link},
              {"source_type", hit.doc->sourceType},
              {"blurb", firstSentences(hit.doc->content, 1)},
              {"updated_at", updatedAt(*hit.doc)},
              {"score", std::round(hit.score * 1000) / 1000}};
}

// ---------------------------------------------------------------------------------------------
// Chat sessions, kept in memory for the life of the process.

struct Message {
  int64_t id;
  std::optional<int64_t> parent;
  std::optional<int64_t> latestChild;
  std::string text;
  std::string type;  // "user" or "assistant"
  std::string timeSent;
};

struct Session {
  std::string id;
  std::optional<std::string> name;
  int64_t agentId;
  std::string created;
  std::string updated;
  // Drawn from Store::nextOrder, so a larger value is more recent. The time strings resolve only
  // to seconds and could not order two sessions used within the same second.
  uint64_t order;  // last activity, for the list order
  std::vector<Message> messages;
  // Shared with the StreamState of a running answer, so the stream can poll it without the store's
  // mutex. Holding it by pointer also keeps Session movable, which an atomic member would prevent
  // and Store::create needs.
  std::shared_ptr<std::atomic<bool>> stopRequested = std::make_shared<std::atomic<bool>>(false);
};

struct UploadedFile {
  std::string name;
  std::string content;
};

class Store {
 public:
  // Guards all the other members. The methods below do not lock it themselves: the caller holds it
  // for the call and for as long as it uses a returned pointer or reference.
  std::mutex mutex;
  std::map<std::string, Session> sessions;
  std::map<std::string, UploadedFile> files;  // by file id
  int64_t nextMessageId = 1000;
  uint64_t nextOrder = 1;

  // Adds an unnamed, empty session and returns a reference to the stored one. The caller must have
  // checked the agent id. Map entries do not move, so the reference survives later insertions.
  Session& create(int64_t agentId, std::time_t when) {
    Session s;
    s.id = randomId();
    s.agentId = agentId;
    s.created = s.updated = isoTime(when);
    s.order = nextOrder++;
    // std::move is only a cast here; the contents leave s inside the assignment, after s.id has
    // already served as the key.
    return sessions[s.id] = std::move(s);
  }

  Session* find(const std::string& id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second;
  }

  // Returns null if either the session or the message is unknown. The pointer leads into a vector,
  // so adding a message to the session may invalidate it.
  Message* findMessage(const std::string& sessionId, int64_t messageId) {
    Session* s = find(sessionId);
    if (!s) return nullptr;
    for (auto& m : s->messages) {
      if (m.id == messageId) return &m;
    }
    return nullptr;
  }
};

struct AnswerSegment {
  std::string text;
  int citation = 0;  // the citation number that ends this segment, 0 for none
  std::string documentId;
};

// The answer composed from the best documents, as segments that each end at a citation.
// `earlier` is the question this one follows up on, empty for the first of a conversation.
std::vector<AnswerSegment> composeAnswer(const std::string& question, const std::vector<Hit>& hits,
                                         const std::vector<UploadedFile>& attachments,
                                         const std::string& earlier = {}) {
  std::vector<AnswerSegment> segments;
  std::string intro;
  if (!earlier.empty()) intro += "Following up on your earlier question, \"" + earlier + "\":\n\n";
  for (const auto& file : attachments) {
    const std::string firstLine = file.content.substr(0, file.content.find('\n')).substr(0, 120);
    intro += "You attached **" + file.name + "** (" + std::to_string(file.content.size()) +
             " bytes), which begins: \"" + firstLine + "\".\n\n";
  }
  if (hits.empty()) {
    segments.push_back({intro + "I could not find anything about \"" + question + "\" in the " +
                            kCompany +
                            " knowledge base. Try other words, or ask about our policies, "
                            "engineering processes, products or recent incidents.",
                        0, ""});
    return segments;
  }
  segments.push_back(
      {intro + "Here is what the " + std::string(kCompany) + " knowledge base says:\n\n", 0, ""});
  // answerLines puts the same number of documents into final_documents; change both together, or a
  // citation could name a document missing from that list.
  const std::size_t shown = std::min<std::size_t>(hits.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const int number = static_cast<int>(i) + 1;
    segments.push_back({"- **" + hits[i].doc->title +
                            "**: " + firstSentences(hits[i].doc->content, 2) + " [" +
                            std::to_string(number) + "]",
                        number, hits[i].doc->id});
    // A segment of its own, so that the citation packet goes out directly after the "[1]" it
    // belongs to and before the line break.
    segments.push_back({"\n", 0, ""});
  }
  segments.push_back(
      {"\nAsk a follow-up question if you need more detail from any of these.", 0, ""});
  return segments;
}

std::string joinAnswer(const std::vector<AnswerSegment>& segments) {
  std::string text;
  for (const auto& s : segments) text += s.text;
  return text;
}

// Created on first use and never destroyed, so it remains usable by threads still running while
// the process exits. The initialiser needs no lock, as no one else can reach the new object yet,
// but it must not call store() itself: re-entering the initialisation is undefined.
Store& store() {
  // A couple of earlier conversations, so that the session list is not empty on first use.
  static Store* seeded = [] {
    auto* s = new Store;
    const std::time_t now = std::time(nullptr);
    const std::pair<const char*, const char*> history[] = {
        {"How many PTO days do I get?", "PTO allowance"},
        {"What caused the telemetry ingest outage?", "Telemetry ingest outage"},
    };
    // The first conversation is dated 52 hours back and the second 26. They are created oldest
    // first, so their order values agree with their dates.
    int hoursAgo = 52;
    for (const auto& [question, name] : history) {
      Session& session = s->create(0, now - hoursAgo * 3600);
      session.name = name;
      const auto answer = joinAnswer(composeAnswer(question, index().search(question, {}), {}));
      // Here agentId is the id of the assistant's message, not of an agent. The first pair gets
      // 1000 and 1001, the second 1002 and 1003, and each message of a pair refers to the other.
      const int64_t userId = s->nextMessageId++, agentId = s->nextMessageId++;
      session.messages.push_back(
          {userId, std::nullopt, agentId, question, "user", session.created});
      session.messages.push_back(
          {agentId, userId, std::nullopt, answer, "assistant", session.created});
      hoursAgo -= 26;
    }
    return s;
  }();
  return *seeded;
}

// ---------------------------------------------------------------------------------------------
// The answer stream.

Json placement(int turn) {
  return Json{{"turn_index", turn}, {"tab_index", 0}, {"sub_turn_index", nullptr}};
}

// One packet as one line of newline-delimited JSON. dump() without indentation escapes line breaks
// inside strings, so the newline added here is the only one in the line.
std::string packetLine(int turn, Json obj) {
  return Json{{"placement", placement(turn)}, {"obj", std::move(obj)}}.dump() + "\n";
}

// Splits text into pieces of a few words, the way a model's tokens arrive.
std::vector<std::string> pieces(const std::string& text, std::size_t wordsPerPiece = 3) {
  std::vector<std::string> out;
  std::string current;
  std::size_t words = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    current.push_back(text[i]);
    const bool boundary = text[i] == ' ' || text[i] == '\n';
    if (boundary && ++words >= wordsPerPiece) {
      out.push_back(std::move(current));
      current.clear();
      words = 0;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

struct StreamLine {
  std::string json;
  std::string answerText;  // the answer text this line adds, for the stored message
};

// Progress of one answer, shared by the successive streamNext calls. It holds ids rather than
// pointers into the store, because the store may change between two packets.
struct StreamState {
  std::vector<StreamLine> lines;
  std::size_t next = 0;
  bool stopped = false;
  std::string sessionId;
  int64_t answerId;
  int answerTurn;
  std::shared_ptr<std::atomic<bool>> stopRequested;
};

// Prepares the complete stream before anything is sent: the ids, then reasoning as turn 0, the
// search as turn 1 and the answer as turn 2. It works only on its arguments and needs no lock;
// streamNext adds the pacing and the cancellation.
std::vector<StreamLine> answerLines(const std::optional<std::string>& newSessionId, int64_t userId,
                                    int64_t answerId, const std::string& question,
                                    const std::vector<Hit>& hits,
                                    const std::vector<UploadedFile>& attachments,
                                    const std::string& earlier) {
  std::vector<StreamLine> lines;
  auto add = [&lines](std::string json, std::string text = {}) {
    lines.push_back({std::move(json), std::move(text)});
  };
  // Only a new conversation gets this line, ahead of everything else, so the client knows the
  // session id it needs for a stop request or a follow-up.
  if (newSessionId) add(Json{{"chat_session_id", *newSessionId}}.dump() + "\n");
  add(Json{{"user_message_id", userId}, {"reserved_assistant_message_id", answerId}}.dump() + "\n");

  const auto terms = keywords(question);
  std::string termList;
  for (const auto& t : terms) termList += (termList.empty() ? "" : ", ") + t;
  add(packetLine(0, Json{{"type", "reasoning_start"}}));
  std::string reasoning = "The user asks: \"" + question + "\".";
  if (!earlier.empty()) reasoning += " This follows up on \"" + earlier + "\".";
  reasoning += " Key terms: " + (termList.empty() ? std::string("none") : termList) +
               ". I will search the company documents and answer from the most relevant ones, "
               "citing each.";
  for (const auto& piece : pieces(reasoning, 4)) {
    add(packetLine(0, Json{{"type", "reasoning_delta"}, {"reasoning", piece}}));
  }
  add(packetLine(0, Json{{"type", "reasoning_done"}}));

  Json docs = Json::array();
  for (const auto& hit : hits) docs.push_back(searchDocJson(hit));
  Json queries = Json::array({question});
  if (!terms.empty()) {
    std::string keywordQuery;
    for (const auto& t : terms) keywordQuery += (keywordQuery.empty() ? "" : " ") + t;
    if (keywordQuery != question) queries.push_back(keywordQuery);
  }
  add(packetLine(1, Json{{"type", "search_tool_start"}, {"is_internet_search", false}}));
  add(packetLine(1, Json{{"type", "search_tool_queries_delta"}, {"queries", queries}}));
  add(packetLine(1, Json{{"type", "search_tool_documents_delta"}, {"documents", docs}}));

  Json finalDocs = Json::array();
  // The same first three hits, in the same order, that composeAnswer cites, so citation number n
  // refers to entry n - 1 of this list.
  for (std::size_t i = 0; i < hits.size() && i < 3; ++i)
    finalDocs.push_back(searchDocJson(hits[i]));
  add(packetLine(2,
                 Json{{"type", "message_start"}, {"content", ""}, {"final_documents", finalDocs}}));
  for (const auto& segment : composeAnswer(question, hits, attachments, earlier)) {
    for (auto& piece : pieces(segment.text)) {
      // The piece is passed twice: inside the packet for the client, and as plain text that
      // streamNext appends to the stored message. Packets of other kinds carry no such text, so
      // the stored message holds nothing but the answer.
      add(packetLine(2, Json{{"type", "message_delta"}, {"content", piece}}), piece);
    }
    if (segment.citation > 0) {
      add(packetLine(2, Json{{"type", "citation_info"},
                             {"citation_number", segment.citation},
                             {"document_id", segment.documentId}}));
    }
  }
  add(packetLine(2, Json{{"type", "stop"}, {"stop_reason", "finished"}}));
  return lines;
}

// Sends the next line; false once the stream is over.
bool streamNext(const std::shared_ptr<StreamState>& state, httplib::DataSink& sink) {
  if (state->stopped || state->next >= state->lines.size()) {
    sink.done();
    return true;
  }
  // The first line goes out without delay. The wait comes before the stop flag is read, so a stop
  // that arrives during the pause takes effect before another line is sent, and no lock is held
  // while sleeping.
  if (state->next > 0) {
    if (const int pace = paceMs(); pace > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(pace));
  }
  std::string json;
  // Reading and clearing in one step uses up the request, so it cannot also cancel the next
  // answer. The client gets a closing "user_cancelled" packet, the call after that ends the
  // stream, and the stored message keeps the text added so far.
  if (state->stopRequested->exchange(false)) {
    json = packetLine(state->answerTurn, Json{{"type", "stop"}, {"stop_reason", "user_cancelled"}});
    state->stopped = true;
  } else {
    const StreamLine& line = state->lines[state->next++];
    json = line.json;
    if (!line.answerText.empty()) {
      Store& s = store();
      std::lock_guard lock(s.mutex);
      // Looked up anew for each piece because a new message in the same session may have moved the
      // vector's elements in the meantime.
      if (Message* m = s.findMessage(state->sessionId, state->answerId)) m->text += line.answerText;
    }
  }
  return sink.write(json.data(), json.size());
}

// ---------------------------------------------------------------------------------------------
// Handlers.

Json agentJson(const Agent& agent) {
  return Json{{"id", agent.id},
              {"name", agent.name},
              {"description", agent.description},
              {"is_default_persona", agent.isDefault},
              {"is_listed", agent.isListed}};
}

// Unlisted agents are included, marked with is_listed false; choosing what to show is left to the
// client.
void handlePersona(httplib::Response& res) {
  Json list = Json::array();
  for (const auto& agent : agents()) list.push_back(agentJson(agent));
  sendJson(res, 200, list);
}

void handleSearch(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, malformed JSON yields a discarded value that is not an object.
  // stringField then reads query as absent, so bad JSON and a missing query get the same 422. Once
  // query has been found, body is known to be an object and the lookups below can rely on that.
  const auto body = Json::parse(req.body, nullptr, false);
  const auto query = stringField(body, "query");
  if (!query) {
    sendDetail(res, 422, "field required: query");
    return;
  }
  SearchFilters filters;
  if (body.contains("sources") && body["sources"].is_array()) {
    for (const auto& s : body["sources"]) {
      if (s.is_string()) filters.sources.push_back(s.get<std::string>());
    }
  }
  if (const auto cutoff = stringField(body, "time_cutoff")) {
    filters.cutoff = parseIsoTime(*cutoff);
    if (!filters.cutoff) {
      sendDetail(res, 422, "time_cutoff: invalid datetime format");
      return;
    }
  }
  if (const auto personaId = intField(body, "persona_id")) {
    const Agent* agent = findAgent(*personaId);
    if (!agent) {
      sendDetail(res, 404, "Persona not found");
      return;
    }
    if (!agent->sources.empty()) {
      // Intersects the request's sources with the agent's. Agent 3 allows "file" and "wiki", so a
      // request for "wiki" and "chat" searches only "wiki"; a request without sources gets both of
      // the agent's. The result must not be left empty, since search reads an empty list as no
      // restriction.
      std::vector<std::string> allowed;
      for (const auto& s : agent->sources) {
        if (filters.sources.empty() ||
            std::find(filters.sources.begin(), filters.sources.end(), s) != filters.sources.end()) {
          allowed.push_back(s);
        }
      }
      if (allowed.empty()) allowed.push_back("");  // the two filters exclude each other
      filters.sources = std::move(allowed);
    }
  }
  filters.expand = !boolField(body, "skip_query_expansion");

  Json results = Json::array();
  int citation = 1;
  // Results come in rank order with citation ids counting from 1, and carry the full document
  // text. Unlike the chat answer there is no limit of three.
  for (const auto& hit : index().search(*query, filters)) {
    results.push_back(Json{{"citation_id", citation++},
                           {"title", hit.doc->title},
                           {"content", hit.doc->content},
                           {"link", hit.doc->link},
                           {"source_type", hit.doc->sourceType},
                           {"updated_at", updatedAt(*hit.doc)}});
  }
  sendJson(res, 200, Json{{"results", results}});
}

// Works in two stages. Under the store's lock it finds or creates the session, copies what the
// answer needs and records both messages; then, with the lock released, it searches and prepares
// the stream. The answer text itself is stored later, piece by piece, by streamNext.
void handleSendMessage(const httplib::Request& req, httplib::Response& res) {
  const auto body = Json::parse(req.body, nullptr, false);
  const auto message = stringField(body, "message");
  if (!message) {
    sendDetail(res, 422, "field required: message");
    return;
  }
  const std::string& question = *message;
  Store& s = store();
  auto state = std::make_shared<StreamState>();
  std::optional<std::string> newSessionId;
  std::vector<UploadedFile> attachments;
  SearchFilters filters;
  int64_t userId = 0;
  std::string earlier;  // the conversation's previous question, for a follow-up
  {
    std::lock_guard lock(s.mutex);
    Session* session = nullptr;
    if (const auto sessionId = stringField(body, "chat_session_id")) {
      session = s.find(*sessionId);
      if (!session) {
        sendDetail(res, 404, "Chat session not found");
        return;
      }
    } else {
      const int64_t agentId = body.contains("chat_session_info")
                                  ? intField(body["chat_session_info"], "persona_id").value_or(0)
                                  : 0;
      // Checked before the session is created, so a rejected request leaves nothing behind and
      // each stored session has a known agent. The lookup of the agent's sources further down
      // depends on this.
      if (!findAgent(agentId)) {
        sendDetail(res, 404, "Persona not found");
        return;
      }
      session = &s.create(agentId, std::time(nullptr));
      newSessionId = session->id;
    }
    filters.sources = findAgent(session->agentId)->sources;
    if (body.contains("file_descriptors") && body["file_descriptors"].is_array()) {
      for (const auto& fd : body["file_descriptors"]) {
        // Descriptors whose id matches no upload are skipped silently. Matches are copied, because
        // the answer is composed after the lock has been released.
        auto it = s.files.find(stringField(fd, "id").value_or(""));
        if (it != s.files.end()) attachments.push_back(it->second);
      }
    }
    // Searches backwards for the latest user message. This must run before the new question is
    // appended, or the question would be taken as its own predecessor.
    for (auto m = session->messages.rbegin(); m != session->messages.rend(); ++m) {
      if (m->type == "user") {
        earlier = m->text;
        break;
      }
    }
    std::optional<int64_t> parent;
    // The first message of a conversation names no parent (null, or -1 from some clients).
    if (const auto parentId = intField(body, "parent_message_id"); parentId && *parentId >= 0) {
      parent = *parentId;
      // Uses the id that the next statement hands out, so it has to come first. If nextMessageId
      // is 1004, the parent's latest child becomes 1004, the question gets 1004 and the answer
      // 1005. The pointer is also used before the push_back calls, which may invalidate it.
      if (Message* p = s.findMessage(session->id, *parent)) p->latestChild = s.nextMessageId;
    }
    userId = s.nextMessageId++;
    const int64_t answerId = s.nextMessageId++;
    const std::string now = isoTime(std::time(nullptr));
    session->messages.push_back({userId, parent, answerId, question, "user", now});
    // The answer is stored empty under its reserved id, so that streamNext can find it, and a
    // client reading the session during the stream sees the text so far.
    session->messages.push_back({answerId, userId, std::nullopt, "", "assistant", now});
    session->updated = now;
    session->order = s.nextOrder++;
    // Drops a stop request that came in while no answer was being sent; otherwise it would cancel
    // this one at its first line.
    session->stopRequested->store(false);
    state->sessionId = session->id;
    state->answerId = answerId;
    state->stopRequested = session->stopRequested;
  }
  // Must match the turn number that answerLines gives the answer's packets, since the cancellation
  // packet is placed in this turn.
  state->answerTurn = 2;
  // A follow-up is read in the light of what it follows: "and in Berlin?" finds the documents
  // of the question before it too.
  const std::string searched = earlier.empty() ? question : question + " " + earlier;
  state->lines = answerLines(newSessionId, userId, state->answerId, question,
                             index().search(searched, filters), attachments, earlier);
  // The provider runs after this handler has returned. Capturing the shared pointer by value keeps
  // the stream's state alive until httplib lets go of the provider.
  res.set_chunked_content_provider(
      "application/x-ndjson",
      [state](size_t, httplib::DataSink& sink) { return streamNext(state, sink); });
}

Json sessionSummaryJson(const Session& session) {
  return Json{{"id", session.id},
              {"name", session.name ? Json(*session.name) : Json(nullptr)},
              {"persona_id", session.agentId},
              {"time_created", session.created},
              {"time_updated", session.updated}};
}

// Lists the sessions with the most recently active first. The collected pointers lead into the
// store's map and are used only while the lock is held.
void handleListSessions(httplib::Response& res) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::vector<const Session*> list;
  for (const auto& entry : s.sessions) list.push_back(&entry.second);
  std::sort(list.begin(), list.end(),
            [](const Session* a, const Session* b) { return a->order > b->order; });
  Json sessions = Json::array();
  for (const Session* session : list) sessions.push_back(sessionSummaryJson(*session));
  sendJson(res, 200, Json{{"sessions", sessions}});
}

void handleGetSession(const std::string& id, httplib::Response& res) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const Session* session = s.find(id);
  if (!session) {
    sendDetail(res, 404, "Chat session not found");
    return;
  }
  Json messages = Json::array();
  for (const auto& m : session->messages) {
    messages.push_back(
        Json{{"message_id", m.id},
             {"parent_message", m.parent ? Json(*m.parent) : Json(nullptr)},
             {"latest_child_message", m.latestChild ? Json(*m.latestChild) : Json(nullptr)},
             {"message", m.text},
             {"message_type", m.type},
             {"time_sent", m.timeSent},
             {"error", nullptr}});
  }
  // The agent lookup is not checked for null, because a session is only created with an id that
  // findAgent knows.
  sendJson(res, 200,
           Json{{"chat_session_id", session->id},
                {"description", session->name ? Json(*session->name) : Json(nullptr)},
                {"persona_id", session->agentId},
                {"persona_name", findAgent(session->agentId)->name},
                {"messages", messages}});
}

// Without a name, the server names the session after the start of its first question.
std::string nameFor(const Session& session) {
  if (session.messages.empty()) return "New Chat";
  std::string name;
  int words = 0;
  // With one word per piece, each piece carries its own separator, so the pieces join without
  // adding spaces. The last one may leave a space, line break or question mark at the end, which
  // the loop below removes.
  for (const auto& token : pieces(session.messages.front().text, 1)) {
    if (++words > 8) break;
    name += token;
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\n' || name.back() == '?'))
    name.pop_back();
  return name;
}

void handleRename(const httplib::Request& req, httplib::Response& res) {
  const auto body = Json::parse(req.body, nullptr, false);
  const auto sessionId = stringField(body, "chat_session_id");
  if (!sessionId) {
    sendDetail(res, 422, "field required: chat_session_id");
    return;
  }
  Store& s = store();
  std::lock_guard lock(s.mutex);
  Session* session = s.find(*sessionId);
  if (!session) {
    sendDetail(res, 404, "Chat session not found");
    return;
  }
  // A missing or non-string name asks for the generated one. The reply returns the name actually
  // stored, so the client learns what was chosen.
  session->name = stringField(body, "name").value_or(nameFor(*session));
  sendJson(res, 200, Json{{"new_name", *session->name}});
}

// Only raises the flag and returns at once; the running stream notices it before its next line. A
// stop with no answer running also succeeds, and the next message in the session clears it.
void handleStop(const std::string& id, httplib::Response& res) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  Session* session = s.find(id);
  if (!session) {
    sendDetail(res, 404, "Chat session not found");
    return;
  }
  session->stopRequested->store(true);
  sendJson(res, 200, Json::object());
}

// Classifies by the text after the last dot, ignoring case: "Photo.JPG" is an image, while
// "archive.tar.gz" and a name without a dot are documents.
std::string chatFileType(const std::string& name) {
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp")
    return "image";
  if (ext == "csv") return "csv";
  if (ext == "txt" || ext == "md" || ext == "log" || ext == "json") return "plain_text";
  return "document";
}

void handleUpload(const httplib::Request& req, httplib::Response& res) {
  Json files = Json::array();
  Store& s = store();
  std::lock_guard lock(s.mutex);
  for (const auto& [field, part] : req.files) {
    // Several parts may share the field name "files" and each is stored; parts under other names
    // are ignored. If none is left, the request is answered with 422.
    if (field != "files") continue;
    const std::string fileId = randomId();
    s.files[fileId] = UploadedFile{part.filename, part.content};
    // Two different ids are returned, but only file_id is a key in the store. It is the value a
    // later chat request has to put into the id of its file descriptor.
    files.push_back(Json{{"id", randomId()},
                         {"name", part.filename},
                         {"file_id", fileId},
                         {"chat_file_type", chatFileType(part.filename)}});
  }
  if (files.empty()) {
    sendDetail(res, 422, "field required: files");
    return;
  }
  sendJson(res, 200, Json{{"user_files", files}});
}

// Requires the scheme "Bearer " with exactly this case, followed by at least one character. The
// token's value is not compared with anything, so the demo works with whichever token a client has
// configured.
bool authorized(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  return header.size() > 7 && header.compare(0, 7, "Bearer ") == 0;
}

// Returns the part of the path after the prefix. A path equal to the prefix gives nullopt, so a
// route with an empty id does not match.
std::optional<std::string> suffixAfter(const std::string& path, const std::string& prefix) {
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

// Routes a request to its handler. True means that res holds the reply, errors included; false
// means that no route matched and the reply is up to the caller. A known path with the wrong
// method also ends in false.
bool serveDemo(const httplib::Request& req, httplib::Response& res) {
  const std::string& method = req.method;
  const std::string& path = req.path;
  // Answered before the token check, so a client can ask for the version without credentials.
  if (method == "GET" && path == "/api/version") {
    sendJson(res, 200, Json{{"backend_version", "3.2.0"}});
    return true;
  }
  // Paths outside the API are handed back before the token check, so they never get a 401 from
  // here. An unknown path below /api/ without a token does, because routing comes only after the
  // check.
  if (!path.starts_with("/api/")) return false;
  if (!authorized(req)) {
    sendDetail(res, 401, "Invalid or missing personal access token");
    return true;
  }
  if (method == "GET" && path == "/api/me") {
    sendJson(res, 200,
             Json{{"id", "3f6c1d52-7a41-4c1e-9a58-5d0c2b1e8f90"},
                  {"email", "demo.user@fernhollow.example"},
                  {"role", "basic"},
                  {"is_active", true}});
  } else if (method == "GET" && path == "/api/persona") {
    handlePersona(res);
  } else if (method == "POST" && path == "/api/search") {
    handleSearch(req, res);
  } else if (method == "POST" && path == "/api/chat/send-chat-message") {
    handleSendMessage(req, res);
  } else if (method == "GET" && path == "/api/chat/get-user-chat-sessions") {
    handleListSessions(res);
  } else if (auto id = suffixAfter(path, "/api/chat/get-chat-session/"); method == "GET" && id) {
    handleGetSession(*id, res);
  } else if (method == "PUT" && path == "/api/chat/rename-chat-session") {
    handleRename(req, res);
  } else if (auto stopId = suffixAfter(path, "/api/chat/stop-chat-session/");
             method == "POST" && stopId) {
    handleStop(*stopId, res);
  } else if (method == "POST" && path == "/api/user/projects/file/upload") {
    handleUpload(req, res);
  } else {
    return false;
  }
  return true;
}

}  // namespace telvor::fake
