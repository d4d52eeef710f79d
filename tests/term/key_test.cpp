/*
 * Feeds terminal byte sequences to the key decoder and compares the messages that come out,
 * written as text by describe(). The two case tables drive parameterized tests that decode each
 * case in one read, and SplitAnywhere goes through the same tables with the bytes cut at every
 * position, so a new row is covered both ways. The remaining tests follow the decoder's state
 * across reads, feed it very long or random input, and check key names and the Msg container.
 */
#include "term/key.h"

#include <gtest/gtest.h>

namespace telvor::term {
namespace {

// Describes decoded messages as text: keys by string(), mice by string() and position.
std::string describe(const std::vector<Msg>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    // The separator makes message boundaries part of the comparison: ESC ESC a must give "esc |
    // alt+a", two messages and not three.
    if (!out.empty()) out += " | ";
    if (const auto* k = m.msg_as<KeyMsg>()) {
      out += k->string();
    } else if (const auto* mouse = m.msg_as<MouseMsg>()) {
      out += mouse->string() + "@" + std::to_string(mouse->x) + "," + std::to_string(mouse->y);
    } else {
      // A message that is neither key nor mouse shows up as "?" and fails the comparison instead
      // of vanishing from it.
      out += "?";
    }
  }
  return out;
}

// Each call starts with a new decoder, so no state leaks from one case to the next. With `flush`
// false, an incomplete sequence at the end would stay in the decoder and be missing from the text.
std::string decodeAll(std::string_view bytes, bool flush = true, bool x10Mouse = false) {
  KeyDecoder d;
  // This has to come before the feed, as it decides whether ESC[M is a key or the start of a mouse
  // report.
  d.setX10Mouse(x10Mouse);
  std::vector<Msg> out;
  d.feed(bytes, out);
  if (flush) d.flush(out);
  return describe(out);
}

// One row of a table; the name also becomes part of the test's name.
struct DecodeCase {
  const char* name;
  // A std::string can hold a NUL byte, which the ctrlSpace case needs, but it must then be built
  // with an explicit length. In the literals, a \x escape takes in all hex digits that follow,
  // which is why some are broken in two before an "a" or a "b".
  std::string bytes;
  std::string expected;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// The length limits count the introducer. In overlongOsc, ESC ] and 4094 of the 5000 x make up the
// 4096 bytes, which leaves 906 x to be typed. In overlongCsi, the first 4 bytes and 253 of the 296
// semicolons make up 257, which leaves 43. In oscTerminatorAtTheLimit, the ESC of the terminator
// is byte 4096, so the backslash after it is typed.
TEST_P(DecodeTable, Decodes) {
  // In the sequences with a modifier field, the field is one more than the sum of its bits: Shift
  // 1, Alt 2, Ctrl 4, Caps Lock 64. So 5 is Ctrl, 7 is Ctrl+Alt, and the 69 in csiuCapsLock is 1 +
  // 4 + 64, which still has to decode as plain ctrl+d.
  EXPECT_EQ(decodeAll(GetParam().bytes), GetParam().expected);
}

// Every case is also decoded with its bytes split at every position (see SplitAnywhere).
const DecodeCase kCases[] = {
    {"letter", "a", "a"},
    {"run", "hello world", "hello world"},
    {"utf8", "héllo 日本", "héllo 日本"},
    {"space", " ", " "},
    {"enter", "\r", "enter"},
    {"lineFeed", "\n", "ctrl+j"},
    {"tab", "\t", "tab"},
    {"backspace", "\x7f", "backspace"},
    {"ctrlH", "\x08", "ctrl+h"},
    {"ctrlC", "\x03", "ctrl+c"},
    {"ctrlD", "\x04", "ctrl+d"},
    {"ctrlO", "\x0f", "ctrl+o"},
    {"ctrlA", "\x01", "ctrl+a"},
    {"ctrlZ", "\x1a", "ctrl+z"},
    {"ctrlSpace", std::string("\0", 1), "ctrl+@"},
    {"loneEsc", "\x1b", "esc"},
    {"up", "\x1b[A", "up"},
    {"down", "\x1b[B", "down"},
    {"right", "\x1b[C", "right"},
    {"left", "\x1b[D", "left"},
    {"ss3Up", "\x1bOA", "up"},
    {"shiftUp", "\x1b[1;2A", "shift+up"},
    {"shiftDown", "\x1b[1;2B", "shift+down"},
    {"ctrlRight", "\x1b[1;5C", "ctrl+right"},
    {"altLeft", "\x1b[1;3D", "alt+left"},
    {"escEscUp", "\x1b\x1b[A", "alt+up"},
    {"home", "\x1b[H", "home"},
    {"end", "\x1b[F", "end"},
    {"home1", "\x1b[1~", "home"},
    {"end4", "\x1b[4~", "end"},
    {"home7", "\x1b[7~", "home"},
    {"end8", "\x1b[8~", "end"},
    {"ss3Home", "\x1bOH", "home"},
    {"insert", "\x1b[2~", "insert"},
    {"delete", "\x1b[3~", "delete"},
    {"pgup", "\x1b[5~", "pgup"},
    {"pgdown", "\x1b[6~", "pgdown"},
    {"ctrlPgup", "\x1b[5;5~", "ctrl+pgup"},
    {"shiftTab", "\x1b[Z", "shift+tab"},
    {"f1", "\x1bOP", "f1"},
    {"f5", "\x1b[15~", "f5"},
    {"f12", "\x1b[24~", "f12"},
    {"altA",
     "\x1b"
     "a",
     "alt+a"},
    {"altUtf8", "\x1bé", "alt+é"},
    {"altEnter", "\x1b\r", "alt+enter"},
    {"altBackspace", "\x1b\x7f", "alt+backspace"},
    {"altBracket", "\x1b[", "alt+["},
    {"escEsc", "\x1b\x1b", "alt+esc"},
    {"escEscEsc", "\x1b\x1b\x1b", "esc | alt+esc"},
    {"escEscEscUp", "\x1b\x1b\x1b[A", "esc | alt+up"},
    {"escThenAltA",
     "\x1b\x1b"
     "a",
     "esc | alt+a"},
    {"escThenAltBackspace", "\x1b\x1b\x7f", "esc | alt+backspace"},
    {"mixed", "a\x1b[Ab\r", "a | up | b | enter"},
    {"paste", "\x1b[200~hello\r\nworld\x1b[201~", "[hello\nworld]"},
    {"pasteWithEscapes", "\x1b[200~a\x1b[31mb\x1b[201~x", "[a[31mb] | x"},
    {"emptyPaste", "\x1b[200~\x1b[201~", "[]"},
    {"strayPasteEnd", "\x1b[201~a", "a"},
    {"sgrWheelUp", "\x1b[<64;10;5M", "wheel up@9,4"},
    {"sgrWheelDown", "\x1b[<65;1;1M", "wheel down@0,0"},
    {"sgrPress", "\x1b[<0;3;4M", "left press@2,3"},
    {"sgrRelease", "\x1b[<0;3;4m", "left release@2,3"},
    {"sgrRightPress", "\x1b[<2;1;1M", "right press@0,0"},
    {"sgrMotion", "\x1b[<32;7;8M", "motion left@6,7"},
    {"sgrMotionNoButton", "\x1b[<35;7;8M", "motion@6,7"},
    {"sgrCtrlWheel", "\x1b[<80;2;2M", "ctrl+wheel up@1,1"},
    // Without X10 mouse reports asked for, ESC[M is st's Ctrl+Delete and what follows is typed.
    {"ctrlDeleteNotX10", std::string("\x1b[M") + char(32) + char(33 + 4) + char(33 + 2),
     "ctrl+delete |  %#"},
    {"unknownCsi", "\x1b[99xa", "a"},
    {"privateReply", "\x1b[?1;2ca", "a"},
    {"focusIn", "\x1b[Ib", "b"},
    {"oscReply", "\x1b]11;rgb:0000/0000/0000\x07z", "z"},
    {"oscReplySt", "\x1b]11;rgb:0/0/0\x1b\\z", "z"},
    {"dcs", "\x1bP1$r0m\x1b\\q", "q"},
    {"invalidUtf8",
     "a\xff\xfe"
     "b",
     "ab"},
    {"c1Dropped",
     "a\xc2\x9b"
     "b",
     "ab"},
    {"truncatedUtf8AtFlush", "a\xe6\x97", "a"},
    {"unknownSs3", "\x1bOzq", "q"},
    {"intermediates", "\x1b[1 qx", "x"},
    {"malformedCsi", "\x1b[12\x01x", "ctrl+a | x"},
    {"badMouse", "\x1b[<1;2Mz", "z"},
    // Overlong sequences are cut at their limit (257 and 4096 bytes) and what follows is typed,
    // however the bytes were read.
    {"overlongCsi", "\x1b[<0" + std::string(296, ';') + "Mz", std::string(43, ';') + "Mz"},
    {"overlongOsc", "\x1b]" + std::string(5000, 'x') + "\x07z",
     std::string(906, 'x') + " | ctrl+g | z"},
    {"oscTerminatorAtTheLimit", "\x1b]" + std::string(4093, 'x') + "\x1b\\z", "\\z"},
    // rxvt.
    {"rxvtShiftUp", "\x1b[a", "shift+up"},
    {"rxvtShiftDown", "\x1b[b", "shift+down"},
    {"rxvtShiftRight", "\x1b[c", "shift+right"},
    {"rxvtShiftLeft", "\x1b[d", "shift+left"},
    {"rxvtCtrlUp", "\x1bOa", "ctrl+up"},
    {"rxvtCtrlLeft", "\x1bOd", "ctrl+left"},
    {"rxvtCtrlRight", "\x1bOc", "ctrl+right"},
    {"rxvtAltShiftUp", "\x1b\x1b[a", "alt+shift+up"},
    {"rxvtCtrlDelete", "\x1b[3^", "ctrl+delete"},
    {"rxvtShiftDelete", "\x1b[3$x", "delete | x"},
    {"rxvtCtrlShiftDelete", "\x1b[3@", "ctrl+delete"},
    {"rxvtShiftHome", "\x1b[7$", "shift+home"},
    {"rxvtCtrlHome", "\x1b[7^", "ctrl+home"},
    {"rxvtCtrlShiftEnd", "\x1b[8@", "ctrl+end"},
    {"rxvtShiftEnd", "\x1b[8$", "shift+end"},
    {"rxvtCtrlPgUp", "\x1b[5^", "ctrl+pgup"},
    {"rxvtShiftPgDown", "\x1b[6$", "pgdown"},
    {"rxvtCtrlF1", "\x1b[11^", "f1"},
    {"rxvtShiftF12", "\x1b[24$", "f12"},
    {"rxvtAltDelete", "\x1b\x1b[3~", "alt+delete"},
    {"f13", "\x1b[25~", "f13"},
    {"f20", "\x1b[34~", "f20"},
    // A terminal's reply with "$" (DECRQM) is not mistaken for rxvt's Shift+key.
    {"ansiModeReply", "\x1b[4;2$yq", "q"},
    // st.
    {"stDelete", "\x1b[P", "delete"},
    {"stShiftDelete", "\x1b[2K", "delete"},
    {"stInsert", "\x1b[4h", "insert"},
    {"stShiftInsert", "\x1b[4l", "insert"},
    {"stCtrlInsert", "\x1b[L", "insert"},
    {"stShiftHome", "\x1b[2J", "shift+home"},
    {"stCtrlEnd", "\x1b[J", "ctrl+end"},
    {"stShiftEnd", "\x1b[K", "shift+end"},
    {"stCtrlDeleteThenTyping", "\x1b[Mabc", "ctrl+delete | abc"},
    {"xtermCtrlDelete", "\x1b[3;5~", "ctrl+delete"},
    {"f1WithModifiers", "\x1b[1;5P", "f1"},
    // The Linux console.
    {"linuxF1", "\x1b[[A", "f1"},
    {"linuxF3", "\x1b[[C", "f3"},
    {"linuxF5", "\x1b[[E", "f5"},
    {"linuxOther", "\x1b[[Zq", "Zq"},
    {"linuxAltF2", "\x1b\x1b[[B", "alt+f2"},
    // xterm's modifyOtherKeys (CSI 27;m;c~).
    {"motherCtrlD", "\x1b[27;5;100~", "ctrl+d"},
    {"motherCtrlShiftD", "\x1b[27;6;68~", "ctrl+d"},
    {"motherCtrlAltD", "\x1b[27;7;100~", "alt+ctrl+d"},
    {"motherCtrlL", "\x1b[27;5;108~", "ctrl+l"},
    {"motherShiftA", "\x1b[27;2;65~", "A"},
    {"motherAltB", "\x1b[27;3;98~", "alt+b"},
    {"motherAltShiftB", "\x1b[27;4;66~", "alt+B"},
    {"motherShiftEnter", "\x1b[27;2;13~", "enter"},
    {"motherCtrlTab", "\x1b[27;5;9~", "tab"},
    {"motherShiftTab", "\x1b[27;2;9~", "shift+tab"},
    {"motherAltBackspace", "\x1b[27;3;127~", "alt+backspace"},
    {"motherAltEsc", "\x1b[27;3;27~", "alt+esc"},
    {"motherCtrlSpace", "\x1b[27;5;32~", "ctrl+@"},
    {"motherCtrlBracket", "\x1b[27;5;91~", "esc"},
    {"motherCtrlDigit", "\x1b[27;5;49~", "1"},
    {"motherCtrlSlash", "\x1b[27;5;47~", "ctrl+_"},
    {"motherAltAccent", "\x1b[27;3;233~", "alt+é"},
    {"motherMeta", "\x1b[27;9;100~q", "q"},
    {"motherControlCharacter", "\x1b[27;5;1~q", "q"},
    // CSI u (xterm's formatOtherKeys, kitty).
    {"csiuCtrlD", "\x1b[100;5u", "ctrl+d"},
    {"csiuCtrlShiftD", "\x1b[100;6u", "ctrl+d"},
    {"csiuShiftA", "\x1b[65;2u", "A"},
    {"csiuShiftedKey", "\x1b[49:33;2u", "!"},
    {"csiuAltShiftB", "\x1b[98;4u", "alt+B"},
    {"csiuEsc", "\x1b[27u", "esc"},
    {"csiuEnter", "\x1b[13;2u", "enter"},
    {"csiuShiftTab", "\x1b[9;2u", "shift+tab"},
    {"csiuCtrlBackspace", "\x1b[127;5u", "ctrl+h"},
    {"csiuAltBackspace", "\x1b[127;3u", "alt+backspace"},
    {"csiuCapsLock", "\x1b[100;69u", "ctrl+d"},
    {"csiuRepeat", "\x1b[100;5:2u", "ctrl+d"},
    {"csiuRelease", "\x1b[100;5:3uq", "q"},
    {"csiuSuper", "\x1b[100;9uq", "q"},
    {"csiuPrivateUse", "\x1b[57399;5uq", "q"},
    {"csiuPlain", "\x1b[97u", "a"},
    {"csiuWithText", "\x1b[97;2;65u", "A"},
    {"csiuTooManyFields", "\x1b[97;2;65;1uq", "q"},
    {"csiuSurrogate", "\x1b[55296uq", "q"},
    {"csiuKittyFlagsReply", "\x1b[?1uq", "q"},
    {"colonOutsideCsiu", "\x1b[1;5:1Aq", "q"},
    // Ctrl+L reaches the program as its own key.
    {"ctrlL", "\x0c", "ctrl+l"},
    // xterm's eight-bit Meta (Alt+B as "â") is text: the same bytes are typed by others.
    {"eightBitMetaIsText", "\xc3\xa2", "â"},
};

// With X10 mouse reports asked for, ESC[M and three raw bytes are a mouse report.
const DecodeCase kX10Cases[] = {
    {"x10Press", std::string("\x1b[M") + char(32) + char(33 + 4) + char(33 + 2), "left press@4,2"},
    {"x10Release", std::string("\x1b[M") + char(35) + char(33) + char(33), "none release@0,0"},
    {"x10Wheel", std::string("\x1b[M") + char(96) + char(33 + 9) + char(33 + 1) + "a",
     "wheel up@9,1 | a"},
    {"sgrStillDecoded", "\x1b[<64;10;5M", "wheel up@9,4"},
    {"rxvtStillDecoded", "\x1b[3^", "ctrl+delete"},
};

// The generator names each test after its row, as in Keys/DecodeTable.Decodes/up. GoogleTest
// accepts only letters, digits and underscores there and wants each name once per suite, so a new
// row needs a name of that form that no other row uses.
INSTANTIATE_TEST_SUITE_P(Keys, DecodeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixture of its own lets these rows run with X10 reports switched on, where the same bytes can
// mean something else than in DecodeTable.
class X10DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(X10DecodeTable, Decodes) {
  // An X10 report adds 32 to the button code and 33 to the zero-based position. In x10Wheel, 96 -
  // 32 = 64 is the wheel-up code, and the bytes 42 and 34 give 9,1. SGR reports carry decimal
  // numbers counted from 1, so 10;5 gives 9,4.
  EXPECT_EQ(decodeAll(GetParam().bytes, true, true), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, X10DecodeTable, ::testing::ValuesIn(kX10Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read from a terminal can end anywhere, even inside a UTF-8 character or an escape sequence,
// and the result must not depend on where.
TEST(KeyDecoder, SplitAnywhere) {
  // Printable runs may be split into several messages at a cut; compare without separators.
  auto joined = [](std::string s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Three characters are skipped, two here and one by the loop. "hello |  world" becomes
      // "hello world", because the second space belongs to the text. The expected text goes
      // through the same function, since it may hold separators of its own.
      if (s.compare(i, 3, " | ") == 0) {
        i += 2;
        continue;
      }
      r.push_back(s[i]);
    }
    return r;
  };
  auto decodeInReads = [](std::string_view bytes, const std::vector<std::size_t>& cuts,
                          bool x10Mouse) {
    KeyDecoder d;
    d.setX10Mouse(x10Mouse);
    std::vector<Msg> out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      d.feed(bytes.substr(from, cut - from), out);
      from = cut;
    }
    d.feed(bytes.substr(from), out);
    // The flush comes only after the last read; after an earlier one it would turn an ESC at the
    // cut into a key of its own.
    d.flush(out);
    return describe(out);
  };
  // Tries each single cut and then all cuts at once. The work grows with the square of the length:
  // overlongOsc has 5004 bytes and is decoded 5003 times with one cut, so much longer rows would
  // slow the test noticeably.
  auto check = [&](const DecodeCase& c, bool x10Mouse) {
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(joined(decodeInReads(c.bytes, {cut}, x10Mouse)), joined(c.expected))
          << c.name << " split at " << cut;
      everyByte.push_back(cut);
    }
    EXPECT_EQ(joined(decodeInReads(c.bytes, everyByte, x10Mouse)), joined(c.expected))
        << c.name << " byte by byte";
  };
  // The flag must match the one the table's own test uses: ctrlDeleteNotX10 expects a key and
  // typed text where X10 decoding would see one mouse report.
  for (const auto& c : kCases) check(c, false);
  for (const auto& c : kX10Cases) check(c, true);
}

TEST(KeyDecoder, LoneEscWaitsForTimeout) {
  KeyDecoder d;
  std::vector<Msg> out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  // An ESC alone is ambiguous, so the decoder holds it back and asks its caller for a time-out.
  EXPECT_TRUE(d.needsFlush());
  // The rest arrives before any flush, so the held ESC and these two bytes make one key.
  d.feed("[A", out);
  EXPECT_EQ(describe(out), "up");
  d.feed("\x1b", out);
  d.flush(out);
  // `out` is not cleared between the steps, so the earlier "up" is still in front.
  EXPECT_EQ(describe(out), "up | esc");
  EXPECT_FALSE(d.pending());
}

// Between the start and end markers the decoder gathers text and reports nothing, whatever the
// number of reads and whether or not the time-out fires.
TEST(KeyDecoder, PasteSpansManyReadsAndIsOneMessage) {
  KeyDecoder d;
  std::vector<Msg> out;
  d.feed("\x1b[200~", out);
  std::string chunk(1000, 'x');
  for (int i = 0; i < 100; ++i) d.feed(chunk, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(d.needsFlush());  // a slow paste is not cut by the ESC time-out
  // A flush in the middle of a paste must neither deliver the part so far nor end the paste.
  d.flush(out);
  EXPECT_TRUE(out.empty());
  // The end marker is split across two reads, and the second read also holds an arrow key, which
  // must come out as a message of its own.
  d.feed("\x1b[20", out);
  d.feed("1~\x1b[A", out);
  // ASSERT stops the test here, as the lines below index into `out`.
  ASSERT_EQ(out.size(), 2u);
  const auto* k = out[0].msg_as<KeyMsg>();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->paste);
  // Exactly 100 chunks of 1000 bytes; a higher count would mean that part of a marker had slipped
  // into the text.
  EXPECT_EQ(k->runes.size(), 100000u);
  EXPECT_EQ(describe({out[1]}), "up");
}

TEST(KeyDecoder, PasteKeepsInvalidUtf8Visible) {
  // Pasted bytes that are not UTF-8 become U+FFFD, whereas typed ones are dropped, as the
  // invalidUtf8 case shows.
  EXPECT_EQ(decodeAll("\x1b[200~a\xffz\x1b[201~"), "[a\uFFFDz]");
  // A tab is kept, and a lone carriage return becomes a newline, as the CR LF pair does in the
  // paste case.
  EXPECT_EQ(decodeAll("\x1b[200~a\tb\rc\x1b[201~"), "[a\tb\nc]");
}

TEST(KeyDecoder, LongRunOfEscapesIsDecodedWithoutDeepRecursion) {
  // A remote client can send any number of ESC bytes in one read: each but the last pair is
  // a key of its own, and neither the stack nor the buffer grows with the run.
  constexpr std::size_t kRun = 1'000'000;
  const std::string run(kRun, '\x1b');
  // Once as a single read, and once as 245 reads of which the last holds 576 bytes, so that pairs
  // of ESC also fall across read boundaries.
  for (const std::size_t read : {kRun, std::size_t{4096}}) {
    KeyDecoder d;
    std::vector<Msg> out;
    for (std::size_t i = 0; i < kRun; i += read) d.feed(std::string_view(run).substr(i, read), out);
    d.flush(out);
    // The last two ESC bytes make one alt+esc and the 999,998 before them are keys of their own,
    // which gives 999,999 messages.
    ASSERT_EQ(out.size(), kRun - 1) << "reads of " << read;
    EXPECT_EQ(describe({out.front()}), "esc");
    EXPECT_EQ(describe({out.back()}), "alt+esc");
    EXPECT_FALSE(d.pending());
  }
}

TEST(KeyDecoder, GarbageNeverProducesEscapes) {
  // Random-ish bytes: every message is a key or mouse event, and no key carries ESC.
  std::string bytes;
  // The fixed seed yields the same bytes on each run, so a failure can be repeated. Unsigned
  // overflow is well defined and simply wraps.
  unsigned seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bits
    // 16 to 23.
    bytes.push_back(static_cast<char>((seed >> 16) & 0xff));
  }
  KeyDecoder d;
  std::vector<Msg> out;
  // Reads of 7 bytes cut sequences at arbitrary places; the last of the 2858 reads holds a single
  // byte.
  for (std::size_t i = 0; i < bytes.size(); i += 7)
    d.feed(std::string_view(bytes).substr(i, 7), out);
  d.flush(out);
  for (const auto& m : out) {
    if (const auto* k = m.msg_as<KeyMsg>()) {
      // This rule covers pasted text as well: in the pasteWithEscapes case the ESC is removed and
      // "[31m" stays behind as plain characters.
      EXPECT_EQ(k->runes.find('\x1b'), std::string::npos);
    } else {
      EXPECT_TRUE(m.is<MouseMsg>());
    }
  }
}

// Only the type changes between the checks, so the name has to follow from it while the other
// fields keep their defaults.
TEST(KeyMsgString, Names) {
  KeyMsg k;
  k.type = KeyType::CtrlN;
  EXPECT_EQ(k.string(), "ctrl+n");
  k.type = KeyType::CtrlK;
  EXPECT_EQ(k.string(), "ctrl+k");
  k.type = KeyType::CtrlO;
  EXPECT_EQ(k.string(), "ctrl+o");
  k.type = KeyType::CtrlZ;
  EXPECT_EQ(k.string(), "ctrl+z");
}

// A Msg holds a value of any type, and msg_as gives a pointer to it only when asked for that same
// type.
TEST(Msg, TypeErasure) {
  struct A {
    int v;
  };
  struct B {};
  Msg m = A{3};
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(msg_as<A>(m), nullptr);
  EXPECT_EQ(msg_as<A>(m)->v, 3);
  // Asking for another type gives null, which is what lets the callers try one type after another.
  EXPECT_EQ(msg_as<B>(m), nullptr);
  Msg copy = m;
  // Equal addresses show that a copy shares the stored value instead of duplicating it, so copying
  // a message with a large paste does not copy its text.
  EXPECT_EQ(copy.msg_as<A>(), m.msg_as<A>());
  EXPECT_TRUE(Msg().empty());
}

}  // namespace
}  // namespace telvor::term
