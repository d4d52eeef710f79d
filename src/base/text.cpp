/*
 * Escapes, cleans, trims, lower-cases and counts text that may hold broken UTF-8. The functions
 * that decode walk the text from the front and ask validSequenceLength about each non-ASCII
 * position: a valid sequence is taken whole, while a bad one costs a single byte, so decoding
 * picks up again at the very next byte. isValidUtf8 differs in stopping at the first bad one. No
 * state is kept between calls.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace telvor::base {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
std::size_t validSequenceLength(std::string_view s, utf8proc_int32_t* codepoint) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Zero means empty input and a negative value means an error, so callers need to test only for
  // 0.
  if (n <= 0 || cp < 0) return 0;
  if (codepoint) *codepoint = cp;
  return static_cast<std::size_t>(n);
}

bool isPrintable(utf8proc_int32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return cp == 0x20;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            // Two hex digits always, so ESC becomes \x1b and NUL becomes \x00.
            out += fmt::format("\\x{:02x}", byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t cp = 0;
    std::size_t n = validSequenceLength(text, &cp);
    if (n == 0) {
      // Only the lead byte is escaped; the bytes after it are decoded afresh and may start a valid
      // sequence.
      out += fmt::format("\\x{:02x}", byte);
      text.remove_prefix(1);
      continue;
    }
    if (isPrintable(cp)) {
      out.append(text.substr(0, n));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

// The result is a view into the caller's text, so it lasts only as long as that text. Input of
// nothing but white space gives an empty view.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  // For "  ab " first is 2 and last is 3, which gives a length of 2.
  return text.substr(first, last - first + 1);
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = validSequenceLength(text.substr(i), nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      // Copy the ASCII run in one go: most server text is plain ASCII.
      std::size_t run = 1;
      while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    std::size_t n = validSequenceLength(text, nullptr);
    if (n == 0) {
      // One U+FFFD stands for each bad byte, not for each broken sequence: a cut-off E2 82 gives
      // two. As each takes three bytes, the result can outgrow the space reserved above.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

namespace {

void appendUtf8(std::string& out, utf8proc_int32_t cp) {
  // Four bytes are enough for any code point; no terminator is written, so the length has to come
  // from n.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

// Each pass handles a printable ASCII run, one ASCII control, or one non-ASCII sequence. The
// options apply only to line ends, tabs and bidirectional controls; the other controls are
// replaced whatever the options say.
std::string neutralizeControls(std::string_view text, const NeutralizeOptions& options) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7f) {
      // Copy the printable ASCII run in one go: most text is plain ASCII.
      std::size_t end = pos + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
             static_cast<unsigned char>(text[end]) < 0x7f)
        ++end;
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (b < 0x80) {
      ++pos;
      if (b == '\n' || (b == '\r' && options.foldCarriageReturns)) {
        // pos is already past the "\r", so this takes the "\n" of a pair too and "\r\n" yields one
        // line end, not two. Without folding, the "\r" falls through to its picture and the "\n"
        // is handled on the next pass.
        if (b == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        out.push_back(options.keepNewlines ? '\n' : ' ');
      } else if (b == '\t') {
        if (options.tabWidth < 0) {
          out.push_back('\t');
        } else {
          out.append(static_cast<std::size_t>(options.tabWidth), ' ');
        }
      } else if (b == 0x7f) {
        // DEL needs its own case because its symbol does not follow the 0x2400 + b pattern used
        // for the other controls.
        appendUtf8(out, 0x2421);
      } else {
        // The control pictures block has one symbol per C0 control: ESC becomes U+241B.
        appendUtf8(out, 0x2400 + b);
      }
      continue;
    }
    utf8proc_int32_t cp = -1;
    const std::size_t n = validSequenceLength(text.substr(pos), &cp);
    if (n == 0) {
      out += kReplacement;
      ++pos;
      continue;
    }
    // ASCII was handled above and overlong forms are invalid, so cp is at least 0x80 here and the
    // first test matches exactly U+0080 to U+009F.
    if (cp < 0xa0 || (!options.keepBidiControls && isBidiControl(static_cast<char32_t>(cp)))) {
      out += kReplacement;  // a C1 control, or a bidirectional control
    } else {
      out.append(text.substr(pos, n));
    }
    pos += n;
  }
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 text passes through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8proc_int32_t cp = -1;
    const std::size_t n = validSequenceLength(text, &cp);
    if (n == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    // The lower-case form may have another byte length: "İ" takes two bytes and its "i" one. So
    // the output advances by length and the input by n.
    const auto length = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    text.remove_prefix(n);
  }
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    // An invalid byte reports length 0; raising it to 1 counts that byte and keeps the loop
    // moving. "a", a stray 0xFF and "é" together count 3.
    text.remove_prefix(std::max<std::size_t>(validSequenceLength(text, nullptr), 1));
    ++count;
  }
  return count;
}

}  // namespace telvor::base
