#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "cmd/command_tree.h"
#include "cmd/common.h"
#include "exitcodes/exitcodes.h"
#include "models/event_line.h"
#include "models/json_util.h"
#include "oneshot/ask_events.h"
#include "overflow/writer.h"
#include "platform/platform.h"

namespace telvor::cmd {

namespace {

using exitcodes::Code;

// Input beyond 10 MiB is left unread, without an error.
constexpr std::size_t kMaxStdin = 10 * 1024 * 1024;

struct AskOptions {
  std::vector<std::string> question;
  int64_t agentID = 0;
  bool json = false;
  bool quiet = false;
  std::string prompt;
  int64_t maxOutput = 50000;
  std::string chatSession;
  CLI::Option* agentIDFlag = nullptr;
  CLI::Option* chatSessionFlag = nullptr;
  CLI::Option* maxOutputFlag = nullptr;
};

// Reads the descriptor directly, past the FILE's own buffer, until end of input or the cap. A
// short read, common with pipes, just goes round the loop again.
base::Result<std::string> readStdin(std::FILE* in) {
  std::string data;
  char buffer[65536];
  const int fd = ::fileno(in);
  while (data.size() < kMaxStdin) {
    // Asking for no more than the room left keeps data from growing past kMaxStdin.
    const std::size_t want = std::min(sizeof buffer, kMaxStdin - data.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return base::fail(base::errorf("failed to read stdin: {}", std::strerror(errno)));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Writes dim status lines, or nothing when disabled. The text is filtered before the dim codes are
// put around it, so the codes themselves survive.
class ProgressLines {
 public:
  ProgressLines(std::FILE* err, bool enabled) : err_(err), enabled_(enabled) {}
  void line(std::string_view text) {
    if (!enabled_) return;
    std::fprintf(err_, "\x1b[2m%s\x1b[0m\n", base::neutralizeControls(text).c_str());
    std::fflush(err_);
  }

 private:
  std::FILE* err_;
  bool enabled_;
};

// Writes an answer as its events arrive. Runs on the transport's thread, one batch at a time;
// what it found out is read by the command's thread once the answer is over.
class AskOutput final : public api::WaitedStreamConsumer {
 public:
  AskOutput(const iostreams::IOStreams& io, bool json, overflow::Writer& writer,
            ProgressLines& progress, base::CancelFunc stopForGoneReader, base::CancelFunc endStream,
            std::string stopSessionID)
      : stopSessionID(std::move(stopSessionID)),
        io_(io),
        json_(json),
        writer_(writer),
        progress_(progress),
        stopForGoneReader_(std::move(stopForGoneReader)),
        endStream_(std::move(endStream)) {}

  api::StreamFlow onEvents(std::span<models::StreamEvent> events) override {
    if (result) return api::StreamFlow::Continue;
    for (auto& event : events) {
      if (auto end = take(event)) {
        writeLines();
        result = std::move(*end);
        endStream_();
        return api::StreamFlow::Continue;
      }
    }
    writeLines();
    // Flushed after every piece, so a reader of the pipe sees the answer grow: the piece's text
    // goes out in one write.
    writer_.flush();
    // Output the writer holds back (after the cut, or with --quiet) is never written, so there
    // the writer looks for the reader itself.
    if (platform::readerGone(io_.Out) || writer_.readerGone()) stopForGoneReader_();
    return api::StreamFlow::Continue;
  }

  // Read once the answer is over.
  std::string stopSessionID;                  // the chat session to stop after an interrupt
  std::optional<base::Error> pendingFailure;  // --json: the last error event's
  bool stopSeen = false;
  std::optional<base::Status> result;  // how an answer that ended early ends the command

 private:
  // Handles one event; how the command ends when the answer ends with it.
  std::optional<base::Status> take(const models::StreamEvent& event) {
    if (const auto* created = std::get_if<models::SessionCreatedEvent>(&event)) {
      stopSessionID = created->ChatSessionID;
    }
    if (json_) {
      const std::size_t start = lines_.size();
      try {
        models::appendEventLine(lines_, event);
      } catch (const std::exception& e) {
        lines_.resize(start);
        writeLines();
        return base::fail(base::errorf("error marshaling event: {}", e.what()));
      }
      if (io_.IsStdoutTTY) {
        std::string line =
            models::escapeControlsForTerminal(std::string_view(lines_).substr(start));
        lines_.replace(start, std::string::npos, line);
      }
      lines_ += '\n';
      if (const auto* err = std::get_if<models::ErrorEvent>(&event))
        pendingFailure = oneshot::askFailure(*err);
      if (std::holds_alternative<models::StopEvent>(event)) stopSeen = true;
      return std::nullopt;
    }
    if (const auto* delta = std::get_if<models::MessageDeltaEvent>(&event)) {
      // At a terminal, server text must not be able to drive it with escape sequences. The
      // answer's prose keeps its bidirectional controls, as in the chat.
      if (io_.IsStdoutTTY) {
        writer_.Write(base::neutralizeControls(delta->Content, {.keepBidiControls = true}));
      } else {
        writer_.Write(delta->Content);
      }
    } else if (const auto* err = std::get_if<models::ErrorEvent>(&event)) {
      writer_.Finish();
      return base::fail(oneshot::askFailure(*err));
    } else if (std::holds_alternative<models::StopEvent>(event)) {
      writer_.Finish();
      return base::Status{};
    } else {
      for (const auto& line : oneshot::progressLines(event)) progress_.line(line);
    }
    return std::nullopt;
  }

  // --json: the lines of a piece go out in one write.
  void writeLines() {
    if (lines_.empty()) return;
    std::fwrite(lines_.data(), 1, lines_.size(), io_.Out);
    lines_.clear();
  }

  const iostreams::IOStreams& io_;
  const bool json_;
  std::string lines_;
  overflow::Writer& writer_;
  ProgressLines& progress_;
  base::CancelFunc stopForGoneReader_;
  base::CancelFunc endStream_;
};

}  // namespace

base::Result<std::string> resolveQuestion(const iostreams::IOStreams& io,
                                          const std::vector<std::string>& args,
                                          const std::string& prompt) {
  if (!args.empty() && !prompt.empty()) {
    return base::fail(exitcodes::New(Code::BadRequest,
                                     "specify the question as an argument or --prompt, not both"));
  }
  std::string context;
  if (!io.IsStdinTTY) {
    auto data = readStdin(io.In);
    if (!data) return base::fail(data.error());
    context = std::string(base::trimSpace(*data));
  }
  auto withContext = [&context](std::string question) {
    if (!context.empty()) question += "\n\n" + context;
    return question;
  };
  if (!args.empty()) return withContext(args.front());
  if (!prompt.empty()) return withContext(prompt);
  if (!context.empty()) return context;
  return base::fail(
      exitcodes::New(Code::BadRequest,
                     "no question provided\n"
                     "  Usage: telvor-cli ask \"your question\"\n"
                     "  Or:    echo \"context\" | telvor-cli ask --prompt \"your question\""));
}

namespace {

base::Status runAsk(const iostreams::IOStreams& io, const AskOptions& opts,
                    const base::Context& parent) {
  auto configured = requireClient();
  if (!configured) return base::fail(configured.error());
  if (opts.json && opts.quiet) {
    return base::fail(
        exitcodes::New(Code::BadRequest, "--json and --quiet cannot be used together"));
  }
  // A continued session keeps the agent it was opened with.
  std::optional<std::string> chatSessionID;
  if (opts.chatSessionFlag->count() > 0) {
    if (opts.agentIDFlag->count() > 0) {
      return base::fail(
          exitcodes::New(Code::BadRequest, "--agent-id cannot be used with --chat-session"));
    }
    chatSessionID = std::string(base::trimSpace(opts.chatSession));
    if (chatSessionID->empty()) {
      return base::fail(exitcodes::New(Code::BadRequest, "--chat-session must not be empty"));
    }
  }
  auto question = resolveQuestion(io, opts.question, opts.prompt);
  if (!question) return base::fail(question.error());
  const int64_t agentID =
      opts.agentIDFlag->count() > 0 ? opts.agentID : configured->config.DefaultAgentID;

  base::SignalScope signals(parent, {SIGINT, SIGTERM});
  // A reader that goes away (`| head`) ends the answer as an interrupt does: nobody would see
  // the rest, and the server would go on generating it.
  auto [ctx, stopForGoneReader] = base::withCancel(signals.context());
  auto& client = *configured->client;
  int64_t parentMessageID = -1;
  if (chatSessionID) {
    auto parentID = oneshot::followUpParent(client, ctx, *chatSessionID);
    // An interrupt ends ask successfully, also before the question went out.
    if (!parentID && ctx.cancelled()) return {};
    if (!parentID) return base::fail(parentID.error());
    parentMessageID = *parentID;
  }
  overflow::Writer writer;
  writer.Limit = outputLimit(opts.maxOutputFlag->count() > 0, opts.maxOutput, io.IsStdoutTTY);
  writer.Buffer = opts.quiet;
  writer.Out = io.Out;
  writer.ErrOut = io.ErrOut;
  ProgressLines progress(io.ErrOut, io.IsStdoutTTY && !opts.quiet);

  // The answer is written where it is parsed, on the transport's thread; this thread waits for
  // its end. An answer ended by its stop or error event ends the transfer, not the command's
  // context: only an interrupt or a reader gone asks the server to stop.
  auto [streamCtx, endStream] = base::withCancel(ctx);
  auto output = std::make_shared<AskOutput>(io, opts.json, writer, progress, stopForGoneReader,
                                            endStream, chatSessionID.value_or(""));
  client.SendMessageStreamTo(streamCtx, *question, chatSessionID, agentID, parentMessageID, {},
                             output);
  output->waitForEnd();
  if (output->result) return *output->result;

  if (!opts.json) writer.Finish();
  std::fflush(io.Out);
  if (ctx.cancelled()) {
    if (const auto& stopSessionID = output->stopSessionID; !stopSessionID.empty()) {
      // A slow server holds this for up to the client's time limit: a second interrupt gives up
      // waiting for it.
      base::SignalScope again(base::Context::background(), {SIGINT, SIGTERM});
      client.StopChatSession(again.context(), stopSessionID);
    }
    return {};
  }
  if (output->pendingFailure) return base::fail(*output->pendingFailure);
  if (output->stopSeen) return {};
  return base::fail(exitcodes::New(Code::General, "stream ended unexpectedly"));
}

}  // namespace

void newAskCmd(CommandTree& tree, const CommandEnv& env) {
  auto opts = std::make_shared<AskOptions>();
  CommandSpec spec{
      .name = "ask",
      .shortHelp = "Ask a question and print the answer to stdout",
      .longHelp =
          "Send a one-shot question to an Telvor agent and print the response.\n\n"
          "The question can be provided as a positional argument, via --prompt, or piped\n"
          "through stdin. When stdin contains piped data, it is sent as context along\n"
          "with the question from --prompt (or used as the question itself).\n\n"
          "When stdout is not a TTY (e.g., called by a script or AI agent), output is\n"
          "automatically truncated to --max-output bytes and the full response is saved\n"
          "to a temp file. Set --max-output 0 to disable truncation.",
      .examples =
          "  telvor-cli ask \"What connectors are available?\"\n"
          "  telvor-cli ask --agent-id 3 \"Summarize our Q4 revenue\"\n"
          "  telvor-cli ask --json \"List all users\" | jq '.event.content'\n"
          "  cat error.log | telvor-cli ask --prompt \"Find the root cause\"\n"
          "  echo \"what is telvor?\" | telvor-cli ask\n"
          "  # A follow-up: the session id is in the session_created event of ask --json\n"
          "  id=$(telvor-cli ask --json \"Summarize our Q4 revenue\" |\n"
          "       jq -r 'select(.type == \"session_created\") | .event.chat_session_id')\n"
          "  telvor-cli ask --chat-session \"$id\" \"How does that compare with Q3?\""};
  CLI::App* app = tree.add(std::move(spec), runWith(env.io, opts, runAsk));
  oneArgument(app, "question", opts->question, "the question");
  opts->agentIDFlag = wholeNumber(app->add_option("--agent-id", opts->agentID, "Agent ID to use"));
  app->add_flag("--json", opts->json, "Output NDJSON stream events instead of plain text");
  app->add_flag("-q,--quiet", opts->quiet, "Buffer output and print once at end (no streaming)");
  app->add_option("--prompt", opts->prompt, "Question text (use with piped stdin context)");
  opts->maxOutputFlag = wholeNumber(app->add_option(
      "--max-output", opts->maxOutput,
      "Max bytes to print before truncating (0 to disable, auto-enabled for non-TTY)"));
  opts->chatSessionFlag = app->add_option("--chat-session", opts->chatSession,
                                          "Continue an existing chat session (its id)");
}

}  // namespace telvor::cmd
