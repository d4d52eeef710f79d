// What real terminals send for each key (tests/term/keys/*.keys, captured from the emulators by
// scripts/capture-keys) decodes to the key pressed, whole and split at every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "term/key.h"

namespace telvor::term {
namespace {

// One line of a table; the line number is kept so that a failure can point into the .keys file.
struct Row {
  std::string key;       // as xdotool names it
  std::string bytes;     // what the terminal sent
  std::string expected;  // the messages, as describe() writes them
  int line = 0;
};

struct Table {
  std::string name;
  std::vector<Row> rows;
};

// Two digits make one byte: "1b5b41" gives ESC [ A. An odd last digit is ignored, and a pair such
// as "zz" makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lines of "<key> TAB <hex, or - for nothing> TAB <"expected">"; "#" starts a comment.
Table load(const std::filesystem::path& path) {
  Table t{path.stem().string(), {}};
  std::ifstream in(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Comments and blank lines count too, so the number matches the file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    // The size check demands two separate quotes after the second tab. A single quote would
    // otherwise pass as both the opening and the closing one, and the length computed for the
    // expected text would wrap around.
    if (tab1 == std::string::npos || tab2 == std::string::npos || line.size() < tab2 + 3 ||
        line[tab2 + 1] != '"' || line.back() != '"') {
      ADD_FAILURE() << path << ":" << number << ": malformed line: " << line;
      continue;
    }
    const std::string hex = line.substr(tab1 + 1, tab2 - tab1 - 1);
    // For Up TAB 1b5b41 TAB "up" the tabs are at 2 and 9 and the size is 14, so the expected text
    // is the 14 - 9 - 3 = 2 characters from position 11.
    t.rows.push_back({line.substr(0, tab1), hex == "-" ? "" : unhex(hex),
                      line.substr(tab2 + 2, line.size() - tab2 - 3), number});
  }
  return t;
}

std::vector<Table> loadAll() {
  std::vector<Table> tables;
  const std::filesystem::path dir = std::filesystem::path(TELVOR_SOURCE_DIR) / "tests/term/keys";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".keys") tables.push_back(load(entry.path()));
  // Directory order is unspecified; sorting makes failures come in the same order on each run.
  std::sort(tables.begin(), tables.end(),
            [](const Table& a, const Table& b) { return a.name < b.name; });
  return tables;
}

std::string describe(const std::vector<Msg>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += " | ";
    if (const auto* k = m.msg_as<KeyMsg>()) {
      out += k->string();
    } else if (const auto* mouse = m.msg_as<MouseMsg>()) {
      out += mouse->string() + "@" + std::to_string(mouse->x) + "," + std::to_string(mouse->y);
    }
  }
  return out;
}

// The bytes fed in reads that end at `cuts`, then the ESC time-out, as the program does.
std::string decodeInReads(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  KeyDecoder d;
  std::vector<Msg> out;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    d.feed(bytes.substr(from, cut - from), out);
    from = cut;
  }
  d.feed(bytes.substr(from), out);
  // An ESC at the very end could still begin a sequence, so only the flush turns it into a key.
  d.flush(out);
  return describe(out);
}

// The other tests loop over whatever was loaded and would pass with no tables at all, so the
// presence and the least size of the tables are checked here.
TEST(KeyTables, EveryEmulatorIsThere) {
  std::set<std::string> names;
  for (const auto& t : loadAll()) {
    names.insert(t.name);
    EXPECT_GE(t.rows.size(), 20u) << t.name;
  }
  for (const char* want :
       {"xterm", "xterm-meta-escape", "xterm-modify-other-keys", "xterm-format-other-keys", "urxvt",
        "st", "kitty", "kitty-disambiguate", "alacritty", "screen", "tmux", "linux-console"})
    EXPECT_TRUE(names.count(want)) << "no table for " << want;
}

TEST(KeyTables, EachKeyDecodesToWhatWasPressed) {
  for (const auto& t : loadAll()) {
    for (const auto& r : t.rows) {
      EXPECT_EQ(decodeInReads(r.bytes, {}), r.expected)
          << t.name << ".keys:" << r.line << " (" << r.key << ")";
    }
  }
}

TEST(KeyTables, EachKeyDecodesTheSameSplitAtEveryByte) {
  for (const auto& t : loadAll()) {
    for (const auto& r : t.rows) {
      std::vector<std::size_t> everyByte;
      // Both reads of a cut are non-empty: three bytes are cut at 1 and at 2, then fed as three
      // reads. A sequence of one byte has no cuts, and the last check decodes it whole.
      for (std::size_t cut = 1; cut < r.bytes.size(); ++cut) {
        EXPECT_EQ(decodeInReads(r.bytes, {cut}), r.expected)
            << t.name << ".keys:" << r.line << " (" << r.key << ") split at " << cut;
        everyByte.push_back(cut);
      }
      EXPECT_EQ(decodeInReads(r.bytes, everyByte), r.expected)
          << t.name << ".keys:" << r.line << " (" << r.key << ") byte by byte";
    }
  }
}

}  // namespace
}  // namespace telvor::term
