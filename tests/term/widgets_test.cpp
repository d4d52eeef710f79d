/*
 * Drives the text input and the spinner with hand-made messages, without a program loop, and
 * checks their state and rendered text. Update may return a command; run() executes it at once and
 * hands back the message a timer would have brought later, which the blink and spinner tests feed
 * into Update again. Key messages change an input only while it has focus, so the editing tests
 * call Focus first.
 */
#include <gtest/gtest.h>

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
  in.Focus();
  in.Update(runes("hello world"));
  EXPECT_EQ(in.Value(), "hello world");
  EXPECT_EQ(in.Position(), 11);
  // Left puts the cursor before the final d, so Backspace takes the l: "world" becomes "word".
  in.Update(key(KeyType::Left));
  in.Update(key(KeyType::Backspace));
  EXPECT_EQ(in.Value(), "hello word");
  in.Update(key(KeyType::Home));
  in.Update(key(KeyType::Delete));
  EXPECT_EQ(in.Value(), "ello word");
  in.Update(key(KeyType::End));
  in.Update(key(KeyType::CtrlW));
  EXPECT_EQ(in.Value(), "ello ");
  in.Update(runes("x"));
  in.Update(key(KeyType::CtrlA));
  in.Update(key(KeyType::CtrlK));
  EXPECT_EQ(in.Value(), "");
  in.SetValue("one two three");
  in.Update(runes("b", true));  // Alt+B: word back
  // The word "three" starts at 8, after "one " and "two " of four bytes each. Ctrl+U then removes
  // all that lies before it.
  EXPECT_EQ(in.Position(), 8);
  in.Update(key(KeyType::CtrlU));
  EXPECT_EQ(in.Value(), "three");
  in.Update(key(KeyType::CtrlE));
  in.Update(key(KeyType::Backspace, true));
  EXPECT_EQ(in.Value(), "");
  in.SetValue("日本語");
  in.Update(key(KeyType::Left));
  // The cursor stands before 語, so 本 goes, all three of its UTF-8 bytes at once.
  in.Update(key(KeyType::Backspace));
  EXPECT_EQ(in.Value(), "日語");
}

TEST(TextInput, UnfocusedIgnoresKeys) {
  TextInput in;
  in.Update(runes("a"));
  EXPECT_EQ(in.Value(), "");
  in.Focus();
  in.Update(runes("a"));
  in.Blur();
  in.Update(runes("b"));
  EXPECT_EQ(in.Value(), "a");
}

TEST(TextInput, CharLimitAndSanitising) {
  TextInput in;
  in.CharLimit = 5;
  in.Focus();
  // The literal is split after \x1b because e and f are hex digits and would extend the escape.
  // Tab and newline become spaces and the escape byte goes, which leaves "ab c " as the first five
  // characters.
  in.Update(runes("ab\tc\nd\x1b" "efgh"));
  EXPECT_EQ(in.Value(), "ab c ");
  in.SetValue("123456789");
  EXPECT_EQ(in.Value(), "12345");

  // What is dropped or folded does not count against the limit; what is kept stops at it.
  const struct {
    // The limit counts characters, not bytes: é, € and the emoji take nine bytes but three places,
    // so x and y still fit. A \r\n pair folds into one space.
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
    in.SetValue(c.before);
    in.Update(runes(c.typed));
    EXPECT_EQ(in.Value(), c.after) << c.typed.substr(0, 20);
  }
}

TEST(TextInput, PasswordEcho) {
  TextInput in;
  in.Prompt = "  Personal Access Token: ";
  in.echoMode = EchoMode::Password;
  in.EchoCharacter = "•";
  in.Focus();
  in.Update(runes("secret"));
  const auto view = style::stripAnsi(in.View());
  EXPECT_EQ(view, "  Personal Access Token: •••••• ");
  EXPECT_EQ(view.find("secret"), std::string::npos);
}

TEST(TextInput, PlaceholderWithCursorOnItsFirstCharacter) {
  TextInput in;
  in.Prompt = "";
  in.Placeholder = "Send a message…";
  EXPECT_EQ(style::stripAnsi(in.View()), "Send a message…");
  in.Focus();
  // Nine bytes: four to switch on reverse video, the S, and four for the reset.
  EXPECT_EQ(in.View().substr(0, 9), "\x1b[7mS\x1b[0m");
}

TEST(TextInput, WidthScrollsHorizontally) {
  TextInput in;
  in.Prompt = "";
  in.Width = 10;
  in.Focus();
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
  // Nine characters of two columns each need 18, so the view has to cut them to at most 10.
  in.SetValue("日本語日本語日本語");
  view = style::stripAnsi(in.View());
  EXPECT_LE(style::lineWidth(view), 10);
}

TEST(TextInput, CursorBlinks) {
  TextInput in;
  in.Prompt = "";
  Cmd c = in.Focus();
  ASSERT_TRUE(c);
  const auto visible = in.View();
  Msg blink = run(c);
  ASSERT_TRUE(blink.is<CursorBlinkMsg>());
  // Accepting a blink moves the input on to the next one, which is why the same message is refused
  // below.
  Cmd next = in.Update(blink);
  EXPECT_TRUE(next);
  EXPECT_NE(in.View(), visible);  // the cursor is hidden now
  // A stale blink message does nothing.
  EXPECT_FALSE(in.Update(blink));
  // The initial blink message starts blinking of a focused input.
  EXPECT_TRUE(in.Update(run(TextInput::Blink())));
  in.Blur();
  EXPECT_FALSE(in.Update(run(TextInput::Blink())));
}

TEST(TextInput, MegabytePasteIsOneInsertion) {
  TextInput in;
  in.Width = 80;
  in.Focus();
  std::string big(1 << 20, 'x');
  // The clock covers both the insertion and one View, since either could grow with the size of the
  // pasted text.
  const auto t0 = std::chrono::steady_clock::now();
  in.Update(runes(big, false, true));
  const auto view = in.View();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(in.Length(), big.size());
  EXPECT_LE(style::lineWidth(view), 80 + 2);
  EXPECT_LT(elapsed, std::chrono::seconds(1));  // generous: the benchmark holds the real figure
}

TEST(Spinner, DotFramesAdvanceOnItsOwnTicks) {
  Spinner s;
  EXPECT_EQ(s.View(), "⣾ ");
  Msg first = run(s.Tick());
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
  EXPECT_FALSE(s.Update(run(other.Tick())));
  EXPECT_FALSE(s.Update(SpinnerTickMsg{s.id(), 12345, {}}));
  for (int i = 0; i < 7; ++i) s.Update(run(s.Update(tick->fn(tick->when)) ? Cmd() : Cmd()));
  const std::vector<std::string> expected{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  EXPECT_EQ(s.frames, expected);
}

}  // namespace
}  // namespace telvor::term
