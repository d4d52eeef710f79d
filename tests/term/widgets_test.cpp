#include <gtest/gtest.h>

#include <utf8proc.h>

#include <chrono>

#include "style/width.h"
#include "term/key.h"
#include "term/spinner.h"
#include "term/textinput.h"

namespace telvor::term {
namespace {

KeyMsg key(KeyType t, bool alt = false) {
  KeyMsg k;
  k.type = t;
  k.alt = alt;
  return k;
}
KeyMsg runes(std::string s, bool alt = false, bool paste = false) {
  KeyMsg k;
  k.type = KeyType::Runes;
  k.runes = std::move(s);
  k.alt = alt;
  k.paste = paste;
  return k;
}

// Runs a command and returns its message (Tick requests are fired at once).
Msg run(const Cmd& cmd) {
  if (!cmd) return {};
  Msg m = cmd(std::stop_token{});
  // The request carries the function to call when its time comes. Calling it here with its own due
  // time yields the message without a wait.
  if (const auto* t = m.msg_as<TickRequestMsg>()) return t->fn(t->when);
  return m;
}

TEST(TextInput, TypingAndEditing) {
  TextInput in;
  in.focus();
  in.Update(runes("hello world"));
  EXPECT_EQ(in.value(), "hello world");
  EXPECT_EQ(in.position(), 11);
  in.Update(key(KeyType::Left));
  in.Update(key(KeyType::Backspace));
  EXPECT_EQ(in.value(), "hello word");
  in.Update(key(KeyType::Home));
  in.Update(key(KeyType::Delete));
  EXPECT_EQ(in.value(), "ello word");
  in.Update(key(KeyType::End));
  in.Update(key(KeyType::CtrlW));
  EXPECT_EQ(in.value(), "ello ");
  in.Update(runes("x"));
  in.Update(key(KeyType::CtrlA));
  in.Update(key(KeyType::CtrlK));
  EXPECT_EQ(in.value(), "");
  in.setValue("one two three");
  in.Update(runes("b", true));  // Alt+B: word back
  EXPECT_EQ(in.position(), 8);
  in.Update(key(KeyType::CtrlU));
  EXPECT_EQ(in.value(), "three");
  in.Update(key(KeyType::CtrlE));
  in.Update(key(KeyType::Backspace, true));
  EXPECT_EQ(in.value(), "");
  in.setValue("日本語");
  in.Update(key(KeyType::Left));
  in.Update(key(KeyType::Backspace));
  EXPECT_EQ(in.value(), "日語");
}

TEST(TextInput, UnfocusedIgnoresKeys) {
  TextInput in;
  in.Update(runes("a"));
  EXPECT_EQ(in.value(), "");
  in.focus();
  in.Update(runes("a"));
  in.blur();
  in.Update(runes("b"));
  EXPECT_EQ(in.value(), "a");
}

TEST(TextInput, CharLimitAndSanitising) {
  TextInput in;
  in.charLimit = 5;
  in.focus();
  in.Update(
      runes("ab\tc\nd\x1b"
            "efgh"));
  EXPECT_EQ(in.value(), "ab c ");
  in.setValue("123456789");
  EXPECT_EQ(in.value(), "12345");

  // What is dropped or folded does not count against the limit; what is kept stops at it.
  const struct {
    std::string before, typed, after;
  } cases[] = {
      {"",
       "\x01\x02\x7f\xc2\x9b"
       "abcdefg",
       "abcde"},
      {"", "\r\nab\r\ncd", " ab c"},
      {"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80xyz", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80xy"},
      {"abcd", "XYZ", "abcdX"},
      {"abcde", "XYZ", "abcde"},
      {"", std::string(8u << 20, 'x'), "xxxxx"},
  };
  for (const auto& c : cases) {
    in.setValue(c.before);
    in.Update(runes(c.typed));
    EXPECT_EQ(in.value(), c.after) << c.typed.substr(0, 20);
  }
}

TEST(TextInput, PasswordEcho) {
  TextInput in;
  in.prompt = "  Personal Access Token: ";
  in.echoMode = EchoMode::Password;
  in.echoCharacter = "•";
  in.focus();
  in.Update(runes("secret"));
  const auto view = style::stripAnsi(in.View());
  EXPECT_EQ(view, "  Personal Access Token: •••••• ");
  EXPECT_EQ(view.find("secret"), std::string::npos);
}

TEST(TextInput, PlaceholderWithCursorOnItsFirstCharacter) {
  TextInput in;
  in.prompt = "";
  in.placeholder = "Send a message…";
  EXPECT_EQ(style::stripAnsi(in.View()), "Send a message…");
  in.focus();
  EXPECT_EQ(in.View().substr(0, 9), "\x1b[7mS\x1b[0m");
}

TEST(TextInput, WidthScrollsHorizontally) {
  TextInput in;
  in.prompt = "";
  in.width = 10;
  in.focus();
  in.Update(runes("abcdefghijklmnopqrstuvwxyz"));
  auto view = style::stripAnsi(in.View());
  EXPECT_EQ(view, "rstuvwxyz ");  // the end, with the cursor cell
  EXPECT_LE(style::lineWidth(view), 10);
  in.Update(key(KeyType::Home));
  view = style::stripAnsi(in.View());
  EXPECT_EQ(view, "abcdefghij");
  for (int i = 0; i < 12; ++i) in.Update(key(KeyType::Right));
  view = style::stripAnsi(in.View());
  EXPECT_LE(style::lineWidth(view), 10);
  EXPECT_NE(view.find('l'), std::string::npos);  // the cursor's character is visible
  in.setValue("日本語日本語日本語");
  view = style::stripAnsi(in.View());
  EXPECT_LE(style::lineWidth(view), 10);
}

TEST(TextInput, CursorBlinks) {
  TextInput in;
  in.prompt = "";
  Cmd c = in.focus();
  ASSERT_TRUE(c);
  const auto visible = in.View();
  Msg blink = run(c);
  ASSERT_TRUE(blink.is<CursorBlinkMsg>());
  Cmd next = in.Update(blink);
  EXPECT_TRUE(next);
  EXPECT_NE(in.View(), visible);  // the cursor is hidden now
  // A stale blink message does nothing.
  EXPECT_FALSE(in.Update(blink));
  // The initial blink message starts blinking of a focused input.
  EXPECT_TRUE(in.Update(run(TextInput::blink())));
  in.blur();
  EXPECT_FALSE(in.Update(run(TextInput::blink())));
}

TEST(TextInput, MegabytePasteIsOneInsertion) {
  TextInput in;
  in.width = 80;
  in.focus();
  std::string big(1 << 20, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  in.Update(runes(big, false, true));
  const auto view = in.View();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(in.length(), big.size());
  EXPECT_LE(style::lineWidth(view), 80 + 2);
  EXPECT_LT(elapsed, std::chrono::seconds(1));  // generous: the benchmark holds the real figure
}

// Editing by grapheme cluster. "|" marks the cursor in the text before and after the key.
struct EditCase {
  const char* name;
  std::string before;
  KeyMsg key;
  std::string after;
};

// Sets the value and cursor from "text with | at the cursor".
void place(TextInput& in, const std::string& marked) {
  const auto bar = marked.find('|');
  in.setValue(marked.substr(0, bar) + marked.substr(bar + 1));
  const std::u32string head = [&] {
    std::u32string out;
    const std::string prefix = marked.substr(0, bar);
    for (std::size_t i = 0; i < prefix.size();) {
      int32_t cp = 0;
      const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(prefix.data() + i),
                                      static_cast<utf8proc_ssize_t>(prefix.size() - i), &cp);
      out.push_back(static_cast<char32_t>(cp));
      i += static_cast<std::size_t>(n);
    }
    return out;
  }();
  in.setCursor(static_cast<int>(head.size()));
}

// The value with "|" at the cursor.
std::string marked(const TextInput& in) {
  const std::string v = in.value();
  std::size_t byte = 0;
  for (int cp = 0; cp < in.position() && byte < v.size(); ++cp) {
    int32_t c = 0;
    byte += static_cast<std::size_t>(
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(v.data() + byte),
                         static_cast<utf8proc_ssize_t>(v.size() - byte), &c));
  }
  return v.substr(0, byte) + "|" + v.substr(byte);
}

// é as e and a combining acute, a flag, a thumb with a skin tone, a ZWJ family, a warning sign
// with VS16, ö as o and a combining diaeresis.
const std::string kE = "e\u0301", kFlag = "🇩🇪", kFlag2 = "🇫🇷", kThumb = "👍🏽",
                  kFamily = "👨‍👩‍👧", kWarn = "⚠️", kO = "o\u0308";

const EditCase kEdits[] = {
    {"leftOverAccent", "x" + kE + "|", key(KeyType::Left), "x|" + kE},
    {"rightOverAccent", "|" + kE + "x", key(KeyType::Right), kE + "|x"},
    {"backspaceAccent", "x" + kE + "|", key(KeyType::Backspace), "x|"},
    {"deleteAccent", "|" + kE + "x", key(KeyType::Delete), "|x"},
    {"ctrlDDeletesAccent", "|" + kE, key(KeyType::CtrlD), "|"},
    {"leftOverFlag", kFlag + kFlag2 + "|", key(KeyType::Left), kFlag + "|" + kFlag2},
    {"rightOverFlag", "|" + kFlag + kFlag2, key(KeyType::Right), kFlag + "|" + kFlag2},
    {"backspaceFlag", kFlag + kFlag2 + "|", key(KeyType::Backspace), kFlag + "|"},
    {"deleteFlag", "|" + kFlag + kFlag2, key(KeyType::Delete), "|" + kFlag2},
    {"leftOverSkinTone", "a" + kThumb + "|", key(KeyType::Left), "a|" + kThumb},
    {"backspaceSkinTone", "a" + kThumb + "|", key(KeyType::Backspace), "a|"},
    {"ctrlBOverFamily", "a" + kFamily + "|", key(KeyType::CtrlB), "a|" + kFamily},
    {"ctrlFOverFamily", "|" + kFamily + "a", key(KeyType::CtrlF), kFamily + "|a"},
    {"backspaceFamily", "a" + kFamily + "|", key(KeyType::Backspace), "a|"},
    {"deleteFamily", "a|" + kFamily, key(KeyType::Delete), "a|"},
    {"leftOverVs16", kWarn + "|", key(KeyType::Left), "|" + kWarn},
    {"backspaceVs16", "a" + kWarn + "|", key(KeyType::Backspace), "a|"},
    // Word moves and deletions stop between clusters.
    {"altBWord", "hi " + kFamily + kO + "|", runes("b", true), "hi |" + kFamily + kO},
    {"ctrlLeftWord", "hi " + kE + kFlag + "|", key(KeyType::CtrlLeft), "hi |" + kE + kFlag},
    {"altFWord", "|" + kO + kThumb + " hi", runes("f", true), kO + kThumb + "| hi"},
    {"ctrlRightWord", "|" + kFlag + kFlag2 + " x", key(KeyType::CtrlRight), kFlag + kFlag2 + "| x"},
    {"ctrlWWord", "x " + kWarn + kE + "|", key(KeyType::CtrlW), "x |"},
    {"altBackspaceWord", "x " + kFamily + "|", key(KeyType::Backspace, true), "x |"},
    {"altDWord", "|" + kThumb + kE + " x", runes("d", true), "| x"},
    {"ctrlDeleteWord", "a|b" + kO + " c", key(KeyType::CtrlDelete), "a| c"},
    {"altDeleteWord", "a|" + kFlag + " c", key(KeyType::Delete, true), "a| c"},
    // A blank with an accent on it is a blank: the word move does not stop inside it.
    {"altBOverAccentedBlank", "ab \u0301|", runes("b", true), "|ab \u0301"},
    // What is typed can join the cluster around the cursor: the cursor goes after the whole.
    {"typeAccent", "e|", runes("\u0301"), kE + "|"},
    {"typeSecondRegionalIndicator", "🇩|", runes("🇪"), kFlag + "|"},
    {"typeSkinTone", "👍|", runes("🏽"), kThumb + "|"},
    {"typeZwjBetween", "👨|👩", runes("\u200d"), "👨‍👩|"},
    // A deletion can join the clusters on both sides: the cursor goes to the start of the whole.
    {"deleteJoins", "👨\u200d|x👩", key(KeyType::Delete), "|👨‍👩"},
    {"backspaceJoins", "🇩🇪🇫x|🇷", key(KeyType::Backspace), kFlag + "|🇫🇷"},
};

class TextInputEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(TextInputEdits, ByCluster) {
  const auto& c = GetParam();
  TextInput in;
  in.focus();
  place(in, c.before);
  in.Update(c.key);
  EXPECT_EQ(marked(in), c.after);
}

INSTANTIATE_TEST_SUITE_P(TextInput, TextInputEdits, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextInput, OnePressCrossesEachClusterAndOneBackspaceDeletesIt) {
  const std::string clusters[] = {kE, kFlag, kThumb, kFamily, kWarn, kO, "a", "日"};
  std::string all;
  for (const auto& c : clusters) all += c;
  TextInput in;
  in.focus();
  in.setValue(all);
  for (std::size_t i = 0; i < std::size(clusters); ++i) in.Update(key(KeyType::Left));
  EXPECT_EQ(in.position(), 0);
  in.Update(key(KeyType::Left));
  EXPECT_EQ(in.position(), 0);
  std::string crossed;
  for (const auto& c : clusters) {
    in.Update(key(KeyType::Right));
    crossed += c;
    EXPECT_EQ(marked(in), crossed + "|" + all.substr(crossed.size())) << c;
  }
  for (std::size_t i = std::size(clusters); i-- > 0;) {
    in.Update(key(KeyType::Backspace));
    crossed.resize(crossed.size() - clusters[i].size());
    EXPECT_EQ(in.value(), crossed) << clusters[i];
  }
}

TEST(TextInput, CursorIsDrawnOnTheWholeCluster) {
  // A cursor placed inside a cluster goes to its start, and the whole cluster is drawn under
  // it: never a combining mark or a ZWJ alone, which would not show.
  for (const std::string& c : {kE, kFamily, kFlag, kThumb, kWarn}) {
    TextInput in;
    in.prompt = "";
    in.focus();
    in.setValue("a" + c + "b");
    in.setCursor(2);  // the second code point of the cluster
    EXPECT_EQ(in.position(), 1) << c;
    EXPECT_NE(in.View().find("\x1b[7m" + c + "\x1b[0m"), std::string::npos) << c;
  }
}

TEST(TextInput, ScrollingShowsWholeClusters) {
  // Flags two cells wide in a field of 5 cells: every view holds whole flags (an even number of
  // regional indicators) and the cursor, and is never wider than the field.
  std::string flags;
  for (int i = 0; i < 12; ++i) flags += i % 2 ? kFlag : kFlag2;
  TextInput in;
  in.prompt = "";
  in.width = 5;
  in.focus();
  in.setValue("a" + flags);
  auto check = [&](const char* when) {
    const std::string view = style::stripAnsi(in.View());
    int indicators = 0;
    for (std::size_t i = 0; i + 3 < view.size(); ++i)
      if (view.compare(i, 3, "\xf0\x9f\x87") == 0) ++indicators;
    EXPECT_EQ(indicators % 2, 0) << when << ": " << view;
    EXPECT_LE(style::lineWidth(view), 5) << when << ": " << view;
    EXPECT_NE(in.View().find("\x1b[7m"), std::string::npos) << when;
  };
  check("at the end");
  for (int i = 0; i < 13; ++i) {
    in.Update(key(KeyType::Left));
    check("moving left");
  }
  EXPECT_EQ(in.position(), 0);
  for (int i = 0; i < 13; ++i) {
    in.Update(key(KeyType::Right));
    check("moving right");
  }
}

TEST(TextInput, CharLimitNeverCutsACluster) {
  // The limit counts code points; a cluster that does not fit whole is left out.
  const struct {
    int limit;
    std::string before, typed, after;
  } cases[] = {
      {5, "abcd", kThumb, "abcd"},  // 2 code points, 1 left
      {6, "abcd", kThumb, "abcd" + kThumb},
      {7, "ab", kFamily + "x", "ab" + kFamily},  // 5 code points fit, "x" does not
      {6, "ab", kFamily, "ab"},
      {5, "ab", kE + kE, "ab" + kE},
      {4, "", kFlag + kFlag2, kFlag + kFlag2},
      {3, "", kFlag + kFlag2, kFlag},
  };
  for (const auto& c : cases) {
    TextInput in;
    in.charLimit = c.limit;
    in.focus();
    in.setValue(c.before);
    in.Update(runes(c.typed));
    EXPECT_EQ(in.value(), c.after) << c.limit << " " << c.before << " + " << c.typed;
    in.setValue(c.before + c.typed);
    EXPECT_EQ(in.value(), c.after) << "SetValue " << c.limit << " " << c.before << c.typed;
  }
}

TEST(Spinner, DotFramesAdvanceOnItsOwnTicks) {
  Spinner s;
  EXPECT_EQ(s.View(), "⣾ ");
  Msg first = run(s.tick());
  ASSERT_TRUE(first.is<SpinnerTickMsg>());
  Cmd next = s.Update(first);
  ASSERT_TRUE(next);
  EXPECT_EQ(s.View(), "⣽ ");
  Msg req = next(std::stop_token{});
  const auto* tick = req.msg_as<TickRequestMsg>();
  ASSERT_NE(tick, nullptr);
  EXPECT_GE(tick->when - std::chrono::steady_clock::now(), std::chrono::milliseconds(50));
  // Another spinner's tick is ignored, and so is a stale one.
  Spinner other;
  EXPECT_FALSE(s.Update(run(other.tick())));
  EXPECT_FALSE(s.Update(SpinnerTickMsg{s.id(), 12345, {}}));
  for (int i = 0; i < 7; ++i) s.Update(run(s.Update(tick->fn(tick->when)) ? Cmd() : Cmd()));
  const std::vector<std::string> expected{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  EXPECT_EQ(s.frames, expected);
}

}  // namespace
}  // namespace telvor::term
