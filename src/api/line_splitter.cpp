#include "api/line_splitter.h"

namespace telvor::api {

LineSplitter::LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {
  // Room for the longest line from the start: a long line (a large list of documents) is then
  // gathered without regrowing. The pages are only touched as far as lines reach.
  carry_.reserve(maxLine_);
}

void LineSplitter::append(std::string_view piece) {
  if (tooLong_) return;
  if (carryIsLine_) {
    carry_.clear();
    carryIsLine_ = false;
  }
  keepRest();
  piece_ = piece;
}

std::optional<std::string_view> LineSplitter::next() {
  if (tooLong_) return std::nullopt;
  if (carryIsLine_) {
    carry_.clear();
    carryIsLine_ = false;
  }
  const auto newline = piece_.find('\n');
  if (newline == std::string_view::npos) {
    keepRest();
    // A carriage return at the end may be the first half of a line ending split across pieces:
    // it does not count towards the line.
    const bool crLast = !carry_.empty() && carry_.back() == '\r';
    if (carry_.size() - (crLast ? 1 : 0) > maxLine_) tooLong_ = true;
    return std::nullopt;
  }
  std::string_view line = piece_.substr(0, newline);
  piece_.remove_prefix(newline + 1);
  if (!carry_.empty()) {
    carry_.append(line);
    line = carry_;
    carryIsLine_ = true;
  }
  return checked(line);
}

std::optional<std::string_view> LineSplitter::last() {
  if (tooLong_) return std::nullopt;
  if (carryIsLine_) {
    carry_.clear();
    carryIsLine_ = false;
  }
  keepRest();
  if (carry_.empty()) return std::nullopt;
  carryIsLine_ = true;
  return checked(carry_);
}

void LineSplitter::keepRest() {
  if (piece_.empty()) return;
  carry_.append(piece_);
  piece_ = {};
}

std::optional<std::string_view> LineSplitter::checked(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > maxLine_) {
    tooLong_ = true;
    return std::nullopt;
  }
  return line;
}

}  // namespace telvor::api
