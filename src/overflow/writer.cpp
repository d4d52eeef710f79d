#include "overflow/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/log.h"
#include "platform/platform.h"

namespace telvor::overflow {

namespace {

// Answers arrive as many small deltas; one system call per delta would make a long answer
// crawl, so file writes are gathered up to this size.
constexpr std::size_t kFileBufferSize = 64 * 1024;

// What is printed away from a terminal gathers up to this size before it goes to the output
// stream: about what one read of the answer's stream gives.
constexpr std::size_t kPrintBufferSize = 256 * 1024;

constexpr int kCreateAttempts = 10000;

// Looking for a reader that left costs a system call: once per this much held-back output, about
// one per file write.
constexpr int64_t kReaderCheckBytes = 64 * 1024;

// The write end of a pipe or socket whose reader has closed polls as an error or hang-up even
// when nothing has been written to it, so a reader that left is noticed while nothing is printed.
// A file never polls so; a terminal only once it has hung up.
bool readerLeft(std::FILE* stream) {
  pollfd p{::fileno(stream), 0, 0};
  if (p.fd < 0) return false;  // a stream without a descriptor has no reader to lose
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

std::string joinTempPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Writes all of `data`; 0, or the errno of the failure.
int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string writeError(const std::string& path, int err) {
  return fmt::format("write {}: {}", path, std::strerror(err));
}

}  // namespace

Writer::~Writer() {
  drainPrinted();
  if (tmpFile.fd < 0) return;
  std::string error;
  if (truncated && !flushTmpFile(error)) {
    closeTmpFile(true);
    return;
  }
  closeTmpFile(!truncated);
}

std::FILE* Writer::out() const {
  return Out != nullptr ? Out : stdout;
}

std::FILE* Writer::errOut() const {
  return ErrOut != nullptr ? ErrOut : stderr;
}

void Writer::print(std::string_view text) {
  if (text.empty()) return;
  std::FILE* stream = out();
  if (!outIsTerminal_) {
    const int fd = ::fileno(stream);
    outIsTerminal_ = fd >= 0 && ::isatty(fd) == 1;
  }
  // A person at a terminal sees every piece as it arrives. Elsewhere the pieces are gathered
  // and the caller flushes whenever it waits for more (ask, after each read of the stream): a
  // write per piece, or per line, would cost a system call per few deltas of a long answer.
  if (*outIsTerminal_) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  if (printed_.size() + text.size() > kPrintBufferSize) {
    drainPrinted();
    if (text.size() >= kPrintBufferSize) {
      std::fwrite(text.data(), 1, text.size(), stream);
      return;
    }
  }
  if (printed_.capacity() < kPrintBufferSize) printed_.reserve(kPrintBufferSize);
  printed_.append(text);
}

void Writer::drainPrinted() {
  if (printed_.empty()) return;
  std::fwrite(printed_.data(), 1, printed_.size(), out());
  printed_.clear();
}

void Writer::flush() {
  drainPrinted();
  std::fflush(out());
}

bool Writer::createTmpFile() {
  const std::string dir = platform::tempDir();
  std::random_device device;
  std::mt19937 random(device());
  std::string error;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = joinTempPath(dir, fmt::format("telvor-ask-{}.txt", random()));
    // Readable too: should a later write fail, what the file took past the limit is read back.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmpFile.fd = fd;
      tmpFile.path = std::move(path);
      tmpFile.pending.clear();
      return true;
    }
    error = fmt::format("open {}: {}", path, std::strerror(errno));
    if (errno != EEXIST) break;
  }
  std::fprintf(errOut(), "warning: could not create temp file: %s\n", error.c_str());
  return false;
}

bool Writer::flushTmpFile(std::string& error) {
  if (tmpFile.pending.empty()) return true;
  if (const int err = writeFully(tmpFile.fd, tmpFile.pending); err != 0) {
    error = writeError(tmpFile.path, err);
    return false;  // `pending` stays for abandonTmpFile
  }
  tmpFile.saved += static_cast<int64_t>(tmpFile.pending.size());
  tmpFile.pending.clear();
  return true;
}

bool Writer::appendTmpFile(std::string_view text, std::string& error) {
  // The common case first: a small piece that joins the others in memory.
  if (tmpFile.pending.size() + text.size() <= kFileBufferSize &&
      tmpFile.saved + static_cast<int64_t>(tmpFile.pending.size() + text.size()) <= MaxFileBytes) {
    tmpFile.pending.append(text);
    return true;
  }
  const int64_t room = MaxFileBytes - tmpFile.saved - static_cast<int64_t>(tmpFile.pending.size());
  const bool capping = static_cast<int64_t>(text.size()) > room;
  if (capping) text = text.substr(0, static_cast<std::size_t>(std::max<int64_t>(room, 0)));
  if (!addToTmpFile(text, error)) return false;
  // Only once the bytes before the cap are saved: a failed write prints the whole piece instead.
  if (capping) tmpFile.capped = true;
  return true;
}

bool Writer::addToTmpFile(std::string_view text, std::string& error) {
  if (tmpFile.pending.size() + text.size() <= kFileBufferSize) {
    tmpFile.pending.append(text);
    return true;
  }
  if (!flushTmpFile(error)) return false;
  if (text.size() < kFileBufferSize) {
    tmpFile.pending.append(text);
    return true;
  }
  if (const int err = writeFully(tmpFile.fd, text); err != 0) {
    error = writeError(tmpFile.path, err);
    return false;
  }
  tmpFile.saved += static_cast<int64_t>(text.size());
  return true;
}

void Writer::printSavedFrom(int64_t offset) {
  std::string chunk(kFileBufferSize, '\0');
  while (offset < tmpFile.saved) {
    const auto want = static_cast<std::size_t>(
        std::min<int64_t>(tmpFile.saved - offset, static_cast<int64_t>(chunk.size())));
    const ssize_t n = ::pread(tmpFile.fd, chunk.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What the file holds is owed to the output: its loss must not go unnoticed.
      std::fprintf(errOut(), "warning: temp file read failed: read %s: %s\n", tmpFile.path.c_str(),
                   n < 0 ? std::strerror(errno) : "file ended early");
      return;
    }
    print(std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
    offset += n;
  }
}

void Writer::abandonTmpFile(const std::string& error) {
  std::fprintf(errOut(), "warning: temp file write failed: %s\n", error.c_str());
  // Everything held back past the limit is printed like the rest, so that losing the file loses
  // no output: first what the file took, read back from it, then what was still in memory.
  printSavedFrom(written);
  const std::string_view pending = tmpFile.pending;
  const auto printedOfPending =
      std::clamp<int64_t>(written - tmpFile.saved, 0, static_cast<int64_t>(pending.size()));
  print(pending.substr(static_cast<std::size_t>(printedOfPending)));
  closeTmpFile(true);
  Limit = 0;
  truncated = false;
}

void Writer::keep(std::string_view text) {
  if (tmpFile.fd < 0 && static_cast<int64_t>(buf.size() + text.size()) <= MaxBufferBytes) {
    buf.append(text);
    return;
  }
  if (tmpFile.fd < 0 && !createTmpFile()) {
    abandonBuffer();
    print(text);
    return;
  }
  if (std::string error; !appendTmpFile(text, error)) {
    std::fprintf(errOut(), "warning: temp file write failed: %s\n", error.c_str());
    abandonBuffer();
    print(text);
  }
}

void Writer::abandonBuffer() {
  // What was kept is printed now and the rest as it comes: the output loses its all-at-once
  // form, but none of its text.
  print(buf);
  buf = std::string();
  if (tmpFile.fd >= 0) {
    printSavedFrom(0);
    print(tmpFile.pending);
    closeTmpFile(true);
  }
  Buffer = false;
  Limit = 0;
}

void Writer::warnCapped(int64_t kept) {
  std::fprintf(errOut(),
               "warning: output capped at %lld bytes (%lld bytes total): the rest was not kept\n",
               static_cast<long long>(kept), static_cast<long long>(total));
}

void Writer::checkReader() {
  uncheckedBytes_ = 0;
  if (!readerLeft(out())) return;
  // Neither the rest of the output nor the file's name can reach anyone now.
  readerGone_ = true;
  closeTmpFile(true);
  truncated = false;
  buf = std::string();
}

void Writer::Write(std::string_view text) {
  const auto n = static_cast<int64_t>(text.size());
  total += n;

  // Held-back output is never written to the output stream, so only a look at the stream itself
  // tells that its reader has gone.
  if ((Buffer || truncated) && (uncheckedBytes_ += n) >= kReaderCheckBytes) checkReader();
  if (readerGone_) return;

  if (Buffer) {
    keep(text);
    return;
  }
  if (Limit <= 0) {
    print(text);
    return;
  }
  if (tmpFile.fd < 0 && !createTmpFile()) {
    Limit = 0;
    print(text);
    return;
  }
  if (std::string error; !appendTmpFile(text, error)) {
    abandonTmpFile(error);
    print(text);
    return;
  }
  if (truncated) return;

  const int64_t remaining = Limit - written;
  if (n > remaining) {
    if (remaining > 0) {
      // A plain byte cut: it may fall inside a multi-byte character; the file has it whole.
      print(text.substr(0, static_cast<std::size_t>(remaining)));
      written += remaining;
    }
    truncated = true;
    return;
  }
  print(text);
  written += n;
}

void Writer::Finish() {
  finishOutput();
  drainPrinted();
}

void Writer::finishOutput() {
  if (readerGone_) return;
  const bool capped = tmpFile.capped;
  if (Buffer) {
    if (std::string error; tmpFile.fd >= 0 && !flushTmpFile(error)) {
      std::fprintf(errOut(), "warning: temp file write failed: %s\n", error.c_str());
      const int64_t kept = static_cast<int64_t>(buf.size()) + tmpFile.saved +
                           static_cast<int64_t>(tmpFile.pending.size());
      abandonBuffer();
      print("\n");
      if (capped) warnCapped(kept);
      return;
    }
    print(buf);
    printSavedFrom(0);
    print("\n");
    const int64_t kept = static_cast<int64_t>(buf.size()) + tmpFile.saved;
    closeTmpFile(true);
    if (capped) warnCapped(kept);
    return;
  }
  if (!truncated) {
    closeTmpFile(true);
    print("\n");
    return;
  }
  // The held-back bytes exist only in the file, so a failure to save them is reported like any
  // other write failure rather than pointing the reader at an incomplete file.
  if (std::string error; !flushTmpFile(error)) {
    const int64_t kept = tmpFile.saved + static_cast<int64_t>(tmpFile.pending.size());
    abandonTmpFile(error);
    print("\n");
    if (capped) warnCapped(kept);
    return;
  }
  const std::string& path = tmpFile.path;
  const std::string cap =
      capped ? fmt::format("File capped at {} bytes: the rest of the response was not saved\n",
                           MaxFileBytes)
             : std::string();
  print(
      fmt::format("\n\n--- response truncated ({} bytes total) ---\n"
                  "Full response: {}\n"
                  "{}"
                  "Explore:\n"
                  "  cat {} | grep \"<pattern>\"\n"
                  "  cat {} | tail -50\n",
                  total, path, cap, path, path));
  // A file whose name reached nobody would only be left behind.
  flush();
  closeTmpFile(platform::readerGone(out()));
}

void Writer::closeTmpFile(bool remove) {
  if (tmpFile.fd < 0) return;
  if (::close(tmpFile.fd) != 0) {
    base::log::debug(fmt::format("warning: failed to close temp file: close {}: {}", tmpFile.path,
                                 std::strerror(errno)));
  }
  if (remove && ::unlink(tmpFile.path.c_str()) != 0) {
    base::log::debug(fmt::format("warning: failed to remove temp file: remove {}: {}", tmpFile.path,
                                 std::strerror(errno)));
  }
  tmpFile = TmpFile{};
}

}  // namespace telvor::overflow
