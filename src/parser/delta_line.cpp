#include "parser/delta_line.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/json_scan.h"

namespace telvor::parser {

namespace {

// Integers above this many digits go to the general decoder, whose double round trip then
// matters; below it every value is exact.
constexpr int kMaxDigits = 15;

// Whether the bytes at `at` are `text` (without its terminating NUL): eight bytes at a time, so a
// known key costs a few loads rather than a call.
template <std::size_t N>
bool startsWith(const char* at, const char (&text)[N]) {
  constexpr std::size_t kLength = N - 1;
  std::size_t i = 0;
  for (; i + 8 <= kLength; i += 8) {
    uint64_t have = 0, want = 0;
    std::memcpy(&have, at + i, 8);
    std::memcpy(&want, text + i, 8);
    if (have != want) {
      return false;
    }
  }
  for (; i < kLength; ++i) {
    if (at[i] != text[i]) {
      return false;
    }
  }
  return true;
}

// A cursor over strict JSON that gives up (returns false) at the first thing it does not handle.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

  bool consume(char c) {
    skipSpace();
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool atEnd() {
    skipSpace();
    return at_ == end_;
  }

  // Where the cursor is, and whether it has reached the end without skipping anything.
  const char* position() const { return at_; }
  bool exhausted() const { return at_ == end_; }

  // The key `name` and its colon, when the next key is exactly that. A key written with escapes
  // never is, even where it would decode to `name`: such lines go to the general decoder.
  template <std::size_t N>
  bool key(const char (&name)[N]) {
    return quoted(name) && consume(':');
  }

  // The string value `text`, when the next value is exactly that, unescaped.
  template <std::size_t N>
  bool quoted(const char (&text)[N]) {
    constexpr std::size_t kLength = N - 1;
    skipSpace();
    if (static_cast<std::size_t>(end_ - at_) < kLength + 2 || at_[0] != '"' ||
        !startsWith(at_ + 1, text) || at_[kLength + 1] != '"') {
      return false;
    }
    at_ += kLength + 2;
    return true;
  }

  // A string value, its escapes decoded and its UTF-8 checked.
  bool string(std::string& out) {
    if (!consume('"')) {
      return false;
    }
    out.clear();
    for (;;) {
      const char* run = at_;
      at_ = base::plainRunEnd(at_, begin_, end_);
      out.append(run, at_);
      if (at_ == end_) {
        return false;  // unterminated
      }
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t length = base::utf8SequenceAt(at_, end_);
        if (length == 0) {
          return false;
        }
        out.append(at_, length);
        at_ += length;
      } else if (c != '\\' || !escape(out)) {
        return false;  // a raw control character, or an escape left to the general decoder
      }
    }
  }

  // An integer (no fraction or exponent: those stop the number and are then refused by the
  // caller's next token) or null.
  bool integerOrNull(std::optional<int64_t>& out) {
    skipSpace();
    if (end_ - at_ >= 4 && std::memcmp(at_, "null", 4) == 0) {
      at_ += 4;
      out.reset();
      return true;
    }
    bool negative = at_ < end_ && *at_ == '-';
    if (negative) {
      ++at_;
    }
    const char* digits = at_;
    int64_t value = 0;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
      value = value * 10 + (*at_ - '0');
      ++at_;
      if (at_ - digits > kMaxDigits) {
        return false;
      }
    }
    const auto count = at_ - digits;
    if (count == 0 || (count > 1 && *digits == '0')) {
      return false;  // no digits, or a leading zero
    }
    out = negative ? -value : value;
    return true;
  }

 private:
  void skipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
      ++at_;
    }
  }

  bool hexUnit(uint32_t& unit) {
    if (end_ - at_ < 4) {
      return false;
    }
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *at_++;
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      unit = unit * 16 + digit;
    }
    return true;
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The escape at the cursor (a backslash). Lone surrogates are declined: the general decoder
  // has its own rule for them.
  bool escape(std::string& out) {
    if (end_ - at_ < 2) {
      return false;
    }
    char kind = at_[1];
    at_ += 2;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        out += kind;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t unit = 0;
    if (!hexUnit(unit)) {
      return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - at_ < 6 || at_[0] != '\\' || at_[1] != 'u') {
        return false;
      }
      at_ += 2;
      if (!hexUnit(low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }

  const char* begin_;
  const char* at_;
  const char* end_;
};

// Reads the members of an object: `member()` is called at each key, reads the key and its value,
// and returns false for a key it does not know.
template <typename Member>
bool members(Scanner& in, const Member& member) {
  if (!in.consume('{')) {
    return false;
  }
  if (in.consume('}')) {
    return true;
  }
  do {
    if (!member()) {
      return false;
    }
  } while (in.consume(','));
  return in.consume('}');
}

// Sets a once-only flag; false when it was already set (a repeated key).
bool first(bool& seen) {
  return !std::exchange(seen, true);
}

bool readIndex(Scanner& in, bool& seen, std::optional<int64_t>& value) {
  return first(seen) && in.integerOrNull(value);
}

bool readPlacement(Scanner& in, models::Placement& placement) {
  bool turnSeen = false, tabSeen = false, subSeen = false;
  return members(in, [&] {
    std::optional<int64_t> value;
    if (in.key("turn_index")) {
      return readIndex(in, turnSeen, value) && (placement.TurnIndex = value.value_or(0), true);
    }
    if (in.key("tab_index")) {
      return readIndex(in, tabSeen, value) && (placement.TabIndex = value.value_or(0), true);
    }
    if (in.key("sub_turn_index")) {
      return readIndex(in, subSeen, value) && (placement.SubTurnIndex = value, true);
    }
    return false;
  });
}

// The packet types this reader takes; any other type (or one written with escapes) is declined.
enum class DeltaType { None, Message, Reasoning };

struct DeltaPacket {
  DeltaType type = DeltaType::None;
  std::string content, reasoning;
  const char* contentBegin = nullptr;  // where the content's value begins (spaces included)
  const char* contentEnd = nullptr;    // and just past its closing quote
};

bool readPacket(Scanner& in, DeltaPacket& packet) {
  bool typeSeen = false, contentSeen = false, reasoningSeen = false;
  return members(in, [&] {
    if (in.key("type")) {
      if (!first(typeSeen)) {
        return false;
      }
      if (in.quoted("message_delta")) {
        packet.type = DeltaType::Message;
        return true;
      }
      if (in.quoted("reasoning_delta")) {
        packet.type = DeltaType::Reasoning;
        return true;
      }
      return false;
    }
    if (in.key("content")) {
      if (!first(contentSeen)) {
        return false;
      }
      packet.contentBegin = in.position();
      const bool read = in.string(packet.content);
      packet.contentEnd = in.position();
      return read;
    }
    if (in.key("reasoning")) {
      return first(reasoningSeen) && in.string(packet.reasoning);
    }
    return false;
  });
}

// Reads the line in full; `packet` says where its content lies.
std::optional<models::StreamEvent> readDeltaLine(std::string_view line, std::string& text,
                                                 DeltaPacket& packet,
                                                 models::Placement& placement) {
  Scanner in(line);
  packet.content = std::move(text);
  packet.content.clear();  // the capacity is lent, not the bytes: a packet may carry no text
  bool placementSeen = false, packetSeen = false;
  bool read = members(in, [&] {
    if (in.key("placement")) {
      return first(placementSeen) && readPlacement(in, placement);
    }
    if (in.key("obj")) {
      return first(packetSeen) && readPacket(in, packet);
    }
    return false;
  });
  if (read && in.atEnd() && placementSeen && packetSeen) {
    if (packet.type == DeltaType::Message) {
      return std::optional<models::StreamEvent>(
          std::in_place, models::MessageDeltaEvent{placement, std::move(packet.content)});
    }
    if (packet.type == DeltaType::Reasoning) {
      text = std::move(packet.content);
      return std::optional<models::StreamEvent>(
          std::in_place, models::ReasoningDeltaEvent{placement, std::move(packet.reasoning)});
    }
  }
  text = std::move(packet.content);
  return std::nullopt;
}

}  // namespace

std::optional<models::StreamEvent> parseDeltaLine(std::string_view line, std::string& text) {
  models::Placement placement;
  DeltaPacket packet;
  return readDeltaLine(line, text, packet, placement);
}

std::optional<models::StreamEvent> DeltaLineReader::read(std::string_view line, std::string& text) {
  // The bytes around the text are those of a line read in full, so everything but the text
  // reads as it did there: only the text is left to decode, and it must fill the gap exactly.
  if (known_ && line.size() >= before_.size() + after_.size() && line.starts_with(before_) &&
      line.ends_with(after_)) {
    Scanner in(line.substr(before_.size(), line.size() - before_.size() - after_.size()));
    text.clear();
    if (in.string(text) && in.exhausted()) {
      return std::optional<models::StreamEvent>(
          std::in_place, models::MessageDeltaEvent{placement_, std::move(text)});
    }
  }
  return readInFull(line, text);
}

std::optional<models::StreamEvent> DeltaLineReader::readLineAt(std::string_view bytes,
                                                               std::string& text,
                                                               std::size_t& length) {
  if (!known_ || !bytes.starts_with(before_)) {
    return std::nullopt;
  }
  // The text cannot hold a raw line feed, nor can the bytes around it: the first line feed after
  // them ends the line.
  Scanner in(bytes.substr(before_.size()));
  text.clear();
  if (!in.string(text)) {
    return std::nullopt;
  }
  const std::size_t end = static_cast<std::size_t>(in.position() - bytes.data());
  std::string_view tail = bytes.substr(end);
  if (!tail.starts_with(after_)) {
    return std::nullopt;
  }
  tail.remove_prefix(after_.size());
  const std::size_t ending = tail.starts_with('\n') ? 1 : tail.starts_with("\r\n") ? 2 : 0;
  if (ending == 0) {
    return std::nullopt;
  }
  length = end + after_.size() + ending;
  return std::optional<models::StreamEvent>(std::in_place,
                                            models::MessageDeltaEvent{placement_, std::move(text)});
}

std::optional<models::StreamEvent> DeltaLineReader::readInFull(std::string_view line,
                                                               std::string& text) {
  models::Placement placement;
  DeltaPacket packet;
  auto event = readDeltaLine(line, text, packet, placement);
  if (event && packet.type == DeltaType::Message && packet.contentBegin != nullptr) {
    before_.assign(line.data(), packet.contentBegin);
    after_.assign(packet.contentEnd, line.data() + line.size());
    placement_ = placement;
    known_ = true;
  }
  return event;
}

}  // namespace telvor::parser
