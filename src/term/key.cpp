/*
 * Turns terminal bytes into messages, keeping incomplete input between reads. New bytes join a
 * buffer decoded from its front: escape sequences go to a family decoder chosen by their second
 * byte, control bytes become keys, and a printable run becomes one message. Once a paste opens,
 * bytes collect in a separate buffer until the closing marker, and what follows the marker returns
 * to the main buffer.
 */
#include "term/key.h"

#include "term/key_seq.h"

namespace telvor::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Pasted text made safe: valid UTF-8, line breaks as "\n", tabs kept, other controls dropped.
std::string cleanPaste(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[pos]);
    if (b >= 0x20 && b < 0x7f) {
      // Copy the whole printable ASCII run at once.
      std::size_t end = pos + 1;
      while (end < raw.size() && static_cast<unsigned char>(raw[end]) >= 0x20 &&
             static_cast<unsigned char>(raw[end]) < 0x7f)
        ++end;
      out.append(raw.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (b < 0x80) {
      if (b == '\r') {
        out.push_back('\n');
        // A CR LF pair is one line break: "a\r\nb\rc" becomes "a\nb\nc".
        if (pos + 1 < raw.size() && raw[pos + 1] == '\n') ++pos;
      } else if (b == '\n' || b == '\t') {
        out.push_back(static_cast<char>(b));
      }
      ++pos;
      continue;
    }
    std::int32_t cp = -1;
    const int n = keyseq::utf8Length(raw, pos, cp);
    if (n <= 0) {
      // Typed input loses such a byte silently; a paste shows a replacement character instead.
      out += "\uFFFD";
      ++pos;
      continue;
    }
    if (!keyseq::isC1(cp)) out.append(raw.substr(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

namespace keyseq {

// A lone ESC stays undecided until `final` is set, since the next byte may turn it into a sequence
// or an Alt key. altPrefix calls back here for ESC before a whole sequence.
Decoded escape(std::string_view seq, bool final, Context& ctx) {
  if (seq.size() == 1) return final ? decoded(1, makeKey(KeyType::Esc)) : needMore();
  switch (seq[1]) {
    case '[':
      return csi(seq, final, ctx);
    case 'O':
      return ss3(seq, final);
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      return stringSequence(seq, final, ctx.stringScanned);
    default:
      return altPrefix(seq, final, ctx);
  }
}

}  // namespace keyseq

void KeyDecoder::feed(std::string_view bytes, std::vector<Msg>& out) {
  if (inPaste_) {
    // Paste bytes bypass buf_, so escape sequences inside pasted text are not decoded as keys.
    paste_.append(bytes);
    continuePaste(out);
    if (inPaste_) return;
  } else {
    buf_.append(bytes);
  }
  decode(out, false);
}

void KeyDecoder::flush(std::vector<Msg>& out) {
  if (inPaste_) return;
  decode(out, true);
  buf_.clear();
}

void KeyDecoder::continuePaste(std::vector<Msg>& out) {
  // Steps back one marker length because the marker may be split between reads: after 10 scanned
  // bytes the search resumes at 4.
  const std::size_t from = pasteScan_ >= kPasteEnd.size() ? pasteScan_ - kPasteEnd.size() : 0;
  const std::size_t end = paste_.find(kPasteEnd, from);
  if (end == std::string::npos) {
    pasteScan_ = paste_.size();
    if (paste_.size() > kMaxPaste + kPasteEnd.size()) {
      // Too long: keep the first kMaxPaste bytes and a tail to find the closing marker in.
      pasteOverflow_ = true;
      // The tail is 6 bytes, so the next search starts exactly at kMaxPaste and cannot match a
      // marker formed across the cut.
      paste_.erase(kMaxPaste, paste_.size() - kPasteEnd.size() - kMaxPaste);
      pasteScan_ = paste_.size();
    }
    return;
  }
  std::string rest = paste_.substr(end + kPasteEnd.size());
  paste_.resize(pasteOverflow_ && end > kMaxPaste ? kMaxPaste : end);
  pasteOverflow_ = false;
  KeyMsg k;
  k.type = KeyType::Runes;
  k.runes = cleanPaste(paste_);
  k.paste = true;
  out.emplace_back(std::move(k));
  inPaste_ = false;
  paste_.clear();
  paste_.shrink_to_fit();
  pasteScan_ = 0;
  // Input after the marker is ordinary again; both callers go on to decode it.
  buf_ = std::move(rest);
}

void KeyDecoder::decode(std::vector<Msg>& out, bool final) {
  keyseq::Context ctx{stringScanned_, x10Mouse_};
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    const auto b = static_cast<unsigned char>(buf_[pos]);
    if (b == 0x1b) {
      keyseq::Decoded d = keyseq::escape(std::string_view(buf_).substr(pos), final, ctx);
      // Length 0 means incomplete: the bytes from pos on stay in buf_.
      if (d.length == 0) break;
      pos += d.length;
      if (d.msg) out.push_back(std::move(d.msg));
      if (d.pasteStart) {
        inPaste_ = true;
        paste_.assign(buf_, pos, std::string::npos);
        buf_.clear();
        // continuePaste may refill buf_ with the input after the paste, so reading restarts at its
        // front.
        pos = 0;
        pasteScan_ = 0;
        continuePaste(out);
        if (inPaste_) return;
      }
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      out.emplace_back(keyseq::controlKey(b, false));
      ++pos;
      continue;
    }
    // A run of printable text.
    std::string text;
    bool incomplete = false;
    while (pos < buf_.size()) {
      const auto c = static_cast<unsigned char>(buf_[pos]);
      if (c < 0x20 || c == 0x7f) break;
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
        ++pos;
        continue;
      }
      std::int32_t cp = -1;
      const int n = keyseq::utf8Length(buf_, pos, cp);
      // A character split between reads waits for its remaining bytes: "a" followed by 0xc3 sends
      // "a" now and keeps 0xc3.
      if (n < 0 && !final) {
        incomplete = true;
        break;
      }
      if (n <= 0) {
        ++pos;  // invalid byte: dropped
        continue;
      }
      if (!keyseq::isC1(cp)) text.append(buf_, pos, static_cast<std::size_t>(n));
      pos += static_cast<std::size_t>(n);
    }
    if (!text.empty()) out.emplace_back(keyseq::runesKey(std::move(text), false));
    if (incomplete) break;
  }
  buf_.erase(0, pos);
}

}  // namespace telvor::term
