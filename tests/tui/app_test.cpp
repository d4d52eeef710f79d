/*
 * Drives the chat's Model with terminal and application messages and checks its state, transcript
 * and drawn screen. Except in the last test, Harness joins the model to a fake client and records
 * saves, browser calls and quitting. Control goes in a loop: Update takes a message and may return
 * a command, the command yields another message, and that message goes back to Update.
 * Harness::send runs the loop to its end, which works only while the commands it meets can finish.
 * Tests that hold a reply open therefore call Update themselves and decide which command runs
 * when. A model takes keys only after a window size and inputReadyMsg, so nearly every test begins
 * with those two.
 */
#include "tui/app.h"

#include <gtest/gtest.h>

#include <future>

#include "config/experiments.h"
#include "fake_server.h"
#include "style/width.h"
#include "support/fake.h"
#include "support/fake_client_api.h"

namespace telvor::tui {
namespace {

using term::KeyType;
using testing::FakeClientAPI;

// Builds a key press without text or modifiers. For KeyType::Runes that means an empty press,
// which some tests send as a key that changes nothing in the input line.
term::KeyMsg key(KeyType type) {
  return term::KeyMsg{type, "", false, false};
}

// Owns one model with its surroundings replaced by recorders. The saveConfig and openBrowser
// callbacks capture this, so a Harness must stay where it was built: a copy or a moved one would
// still write into the old object.
struct Harness {
  // Shared by the test, the model and the newClient callback, so scripted events and recorded
  // calls stay in one place even after the wizard asks for a new client.
  std::shared_ptr<FakeClientAPI> fake = std::make_shared<FakeClientAPI>();
  Model m;
  // The configuration file's own record, and what it became after each save.
  config::TelvorCliConfig file;
  std::vector<config::TelvorCliConfig> saved;
  // Addresses the model asked to open, in order. The callback reports success, so an entry here
  // goes with the "Opened ..." notice rather than the failure notice.
  std::vector<std::string> opened;
  // Set when a command yields QuitMsg. Nothing is shut down by it: the model can go on receiving
  // messages afterwards, and tests make use of that.
  bool quit = false;

  // A first-run model is built without a client, while a normal one receives the fake at once. The
  // callbacks are set after the model is built, and both kinds get the same ones.
  explicit Harness(bool firstRun = false, config::TelvorCliConfig cfg = defaultConfig()) {
    m = firstRun ? NewFirstRunModel(cfg) : NewModel(cfg, fake);
    // Applies the change to the file's record, not to the settings in effect, then keeps a
    // snapshot. This is what lets a test tell values that belong to the file from values the model
    // merely runs with.
    m.saveConfig = [this](const config::FileChange& change) -> base::Status {
      change(file);
      saved.push_back(file);
      return {};
    };
    m.openBrowser = [this](const std::string& address) {
      opened.push_back(address);
      return true;
    };
    // Hands out the same fake whatever the configuration says, so testError and agents set by a
    // test also govern the wizard's connection check.
    m.newClient = [f = fake](const config::TelvorCliConfig&) -> ClientPtr { return f; };
  }
  static config::TelvorCliConfig defaultConfig() {
    config::TelvorCliConfig c;
    c.ServerURL = "https://telvor.example/";
    c.APIKey = "pat";
    c.DefaultAgentID = 0;
    return c;
  }
  // Delivers a message and runs the commands it leads to, synchronously; timers and the
  // cursor blink are not run. Wait commands on an open queue must not be run: see `step`.
  void send(const term::Msg& msg) { run(m.Update(msg)); }
  // Runs a command and feeds its result back until nothing more comes. Batched commands run one
  // after another in list order, not concurrently. The depth limit ends a chain that keeps
  // producing commands instead of letting it exhaust the stack.
  void run(const term::Cmd& cmd, int depth = 0) {
    if (!cmd || depth > 10000) return;
    const term::Msg msg = term::runCommand(cmd);
    // Dropping timer requests means that nothing expires by itself in these tests. A test that
    // needs an expiry sends the resulting message by hand, as with resetQuitMsg.
    if (msg.empty() || msg.is<term::TickRequestMsg>()) return;
    if (const auto* batch = msg.msg_as<term::BatchMsg>()) {
      for (const auto& c : batch->cmds) run(c, depth + 1);
      return;
    }
    if (msg.is<term::QuitMsg>()) {
      quit = true;
      return;
    }
    // A spinner tick leads to a further command for the next frame, so following ticks would keep
    // the loop busy without finishing the test's work.
    if (msg.is<term::SpinnerTickMsg>()) return;
    run(m.Update(msg), depth + 1);
  }
  // The size goes first and inputReadyMsg second, as keys are ignored until the latter. The
  // default of 24 rows gives a transcript area of 20, the basis for the scroll numbers below.
  void ready(int w = 80, int h = 24) {
    send(term::WindowSizeMsg{w, h});
    send(inputReadyMsg{});
  }
  // Sends the text as one key message, not letter by letter, then Enter. The reply that follows is
  // run to its end, so the fake's queue must be one that closes or stops.
  void type(const std::string& text) {
    send(term::KeyMsg{KeyType::Runes, text, false, false});
    send(key(KeyType::Enter));
  }
  // Joins the rendered entries without their styling and ends each with a line break. A search
  // text that itself ends in "\n" therefore also proves that nothing follows on that line.
  std::string transcript() const {
    std::string out;
    for (const auto& e : m.viewport->entries) out += style::stripAnsi(e.rendered) + "\n";
    return out;
  }
  bool has(const std::string& text) const { return transcript().find(text) != std::string::npos; }
};

// Four rows go to the input and status area, one to each menu row and one to attachments. With 24
// rows, 3 menu rows and a file that leaves 24 - 4 - 3 - 1 = 16; with 3 rows the result would be -1
// and is raised to 1.
TEST(ChatModel, LayoutArithmetic) {
  Harness h;
  // Before the first window size there is nothing to lay out, so the view is empty.
  EXPECT_EQ(h.m.View(), "");
  struct Case {
    int height, menuRows;
    bool attached;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Case>{{3, 0, false, 1}, {24, 3, true, 16}, {24, 0, false, 20}}) {
    h.m.height = c.height;
    h.m.input.menuVisible = c.menuRows > 0;
    h.m.input.menuItems.assign(static_cast<std::size_t>(c.menuRows), slashCommand{"/x", "y"});
    h.m.input.attachedFiles.assign(c.attached ? 1 : 0, "f");
    EXPECT_EQ(h.m.viewportHeight(), c.expected) << c.height;
  }
}

// The splash fills the transcript area exactly: 30 rows give 30 - 4 = 26 lines and 40 rows give
// 36.
TEST(ChatModel, SplashAndScreenSize) {
  for (const auto& [height, splash] :
       std::vector<std::pair<int, std::int64_t>>{{30, 26}, {40, 36}}) {
    Harness h;
    h.send(term::WindowSizeMsg{80, height});
    ASSERT_EQ(h.m.viewport->entries.size(), 1u);
    EXPECT_EQ(style::splitLines(h.m.viewport->entries[0].rendered).size(),
              static_cast<std::size_t>(splash));
    // A change of width has to redraw the splash in place. A second entry here would mean that it
    // was added again.
    h.send(term::WindowSizeMsg{100, height});
    EXPECT_EQ(h.m.viewport->entries.size(), 1u);
  }
  Harness h;
  h.ready(80, 24);
  const std::string screen = h.m.View();
  const std::string plain = style::stripAnsi(screen);
  const auto lines = style::splitLines(plain);
  EXPECT_EQ(lines.size(), 24u);
  // Rows 0 to 19 are the transcript; rows 20 and 22 are the identical lines that enclose the input
  // on row 21.
  EXPECT_EQ(lines[20], std::string(lines[22]));
  // The prompt sign takes three bytes in UTF-8 and the space one, hence a prefix of four bytes.
  EXPECT_EQ(lines[21].substr(0, 4), "❯ ");
}

// An early Ctrl+D must not even arm the quit prompt. Once the input is ready, quitting needs two
// presses with no reset between them.
TEST(ChatModel, KeysBeforeReadyAreDropped) {
  Harness h;
  h.send(term::WindowSizeMsg{80, 24});
  h.send(key(KeyType::CtrlD));
  EXPECT_FALSE(h.m.quitPending);
  h.send(inputReadyMsg{});
  h.send(key(KeyType::CtrlD));
  EXPECT_TRUE(h.m.quitPending);
  EXPECT_TRUE(h.has("Press Ctrl+D again to quit."));
  // Stands in for the timer that Harness does not run. After the reset the next Ctrl+D counts as a
  // first press again, which is why quit is still false after it.
  h.send(resetQuitMsg{});
  h.send(key(KeyType::CtrlD));
  EXPECT_FALSE(h.quit);
  h.send(key(KeyType::CtrlD));
  EXPECT_TRUE(h.quit);
}

// Esc closes what is open and leaves the typed text alone. The scroll checks rely on scrollOffset
// counting lines up from the bottom, so 0 means the newest line is visible.
TEST(ChatModel, EscAndScrollKeys) {
  Harness h;
  h.ready();
  h.send(term::KeyMsg{KeyType::Runes, "/", false, false});
  EXPECT_TRUE(h.m.input.menuVisible);
  h.send(key(KeyType::Esc));
  EXPECT_FALSE(h.m.input.menuVisible);
  EXPECT_EQ(h.m.input.textInput.value(), "/");
  h.send(key(KeyType::Esc));  // nothing open: no effect, not passed on
  EXPECT_EQ(h.m.input.textInput.value(), "/");

  // Removes the splash, leaving one short entry that fits on the screen, so that Page Up has
  // nowhere to go.
  h.m.viewport->clearAll();
  h.m.viewport->addInfo("one");
  h.send(key(KeyType::PgUp));
  EXPECT_EQ(h.m.viewport->scrollOffset, 0);
  for (int i = 0; i < 60; ++i) h.m.viewport->addInfo("x");
  h.send(key(KeyType::PgUp));
  // Half of the 20 transcript rows is 10. Shift+Down then goes back 3 lines, from 10 to 7.
  EXPECT_EQ(h.m.viewport->scrollOffset, 10);
  h.send(key(KeyType::ShiftDown));
  EXPECT_EQ(h.m.viewport->scrollOffset, 7);
  // Three wheel steps have to cover the remaining 7 lines and then stop at 0 rather than go below
  // it.
  h.send(term::MouseMsg{0, 0, false, false, false, term::MouseAction::Press,
                        term::MouseButton::WheelDown});
  h.send(term::MouseMsg{0, 0, false, false, false, term::MouseAction::Press,
                        term::MouseButton::WheelDown});
  h.send(term::MouseMsg{0, 0, false, false, false, term::MouseAction::Press,
                        term::MouseButton::WheelDown});
  EXPECT_EQ(h.m.viewport->scrollOffset, 0);
}

// Sending a message and the quit hint bring a scrolled-up view back to the bottom, where they
// show; anything else added keeps the view where it is.
TEST(ChatModel, SendingAndTheQuitHintScrollToTheBottom) {
  Harness h;
  h.ready();
  for (int i = 0; i < 60; ++i) h.m.viewport->addInfo("line " + std::to_string(i));
  // An ASSERT inside a lambda leaves only the lambda, so a failure here is reported but the test
  // body still continues.
  const auto scrolledUp = [&] {
    h.send(key(KeyType::PgUp));
    ASSERT_EQ(h.m.viewport->scrollOffset, 10);
  };
  const auto onScreen = [&](const std::string& text) {
    return style::stripAnsi(h.m.View()).find(text) != std::string::npos;
  };

  scrolledUp();
  h.type("/help");  // a command is not a message: the view stays
  EXPECT_EQ(h.m.viewport->scrollOffset, 10);
  h.send(key(KeyType::PgDown));
  h.send(key(KeyType::PgDown));
  ASSERT_EQ(h.m.viewport->scrollOffset, 0);

  scrolledUp();
  // A reply made of a stop alone adds no answer text, so the question itself is still on the
  // screen when it is checked.
  h.fake->events = {models::StopEvent{}};
  h.type("where did my question go");
  EXPECT_EQ(h.m.viewport->scrollOffset, 0);
  EXPECT_TRUE(onScreen("❯ where did my question go"));

  scrolledUp();
  h.send(key(KeyType::CtrlD));
  EXPECT_EQ(h.m.viewport->scrollOffset, 0);
  EXPECT_TRUE(onScreen("Press Ctrl+D again to quit."));
  EXPECT_FALSE(h.quit);

  // Without a connection the message is refused, in a notice that shows too.
  Harness offline(true);
  offline.ready();
  // Harness::run merely notes a quit message, so the model can be used further after the setup is
  // left. It has no client at this point, which leads to the refusal checked below.
  offline.send(key(KeyType::Esc));  // leaves the first run's setup
  for (int i = 0; i < 60; ++i) offline.m.viewport->addInfo("line " + std::to_string(i));
  offline.send(key(KeyType::PgUp));
  ASSERT_GT(offline.m.viewport->scrollOffset, 0);
  offline.type("hello");
  EXPECT_EQ(offline.m.viewport->scrollOffset, 0);
  EXPECT_NE(style::stripAnsi(offline.m.View()).find("Not connected."), std::string::npos);
}

TEST(ChatModel, CtrlLRepaintsTheScreen) {
  Harness h;
  h.ready();
  h.m.input.textInput.setValue("draft");
  // Calls Update directly because the returned command is what is being tested; send would run it
  // and discard the difference.
  const term::Cmd cmd = h.m.Update(key(KeyType::CtrlL));
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd(std::stop_token{}).is<term::ClearScreenMsg>());
  EXPECT_EQ(h.m.input.textInput.value(), "draft");  // not a key of the input line
}

// The agent's ID is known before the list arrives, and the name is then looked up by that ID.
// Control characters in the name become visible symbols: the escape byte is shown as ␛ and cannot
// act on the terminal.
TEST(ChatModel, AgentsAtStart) {
  Harness h;
  h.m.conversation.agentID = 3;
  h.send(InitDoneMsg{std::vector<models::AgentSummary>{{1, "One", "", false, true},
                                                       {3, "Three\x1b[2J", "", false, true}}});
  EXPECT_EQ(h.m.conversation.agentName, "Three␛[2J");
  EXPECT_EQ(h.m.status.serverURL, "https://telvor.example/");
  Harness none;
  // ID 9 does not occur in the list, so the status line falls back to "Default". A list that fails
  // to load gives a notice instead of ending the chat.
  none.m.conversation.agentID = 9;
  none.send(InitDoneMsg{std::vector<models::AgentSummary>{{1, "One", "", false, true}}});
  EXPECT_EQ(none.m.status.agentName, "Default");
  none.send(InitDoneMsg{base::fail(base::newError("down"))});
  EXPECT_TRUE(none.has("Could not load agents. Using default."));
}

// Scripts one reply in the order a server would send it, with input that needs care: five queries,
// of which three are shown, a bell character in the tool name, citations out of order and an
// escape byte in the text.
std::vector<models::StreamEvent> fullReply() {
  models::SearchQueriesEvent queries;
  queries.Queries = {"a", "b", "c", "d", "e"};
  models::SearchDocumentsEvent docs;
  docs.Documents.resize(1);
  models::ToolStartEvent tool;
  tool.ToolName = "calc\x07";
  models::CitationEvent c1, c2;
  c1.CitationNumber = 2;
  c1.DocumentID = "doc-b";
  c2.CitationNumber = 1;
  c2.DocumentID = "doc-a";
  models::MessageDeltaEvent d1, d2;
  d1.Content = "Hello **world**";
  d2.Content = "\x1b[31m!";
  models::MessageIDEvent id;
  // Becomes the parent of the next message, which is how the second question continues the same
  // thread.
  id.ReservedAgentMessageID = 42;
  return {models::SessionCreatedEvent{"sess-1234567890"},
          id,
          models::ReasoningStartEvent{},
          models::SearchStartEvent{},
          queries,
          docs,
          tool,
          c1,
          c2,
          models::MessageStartEvent{},
          d1,
          d2,
          models::StopEvent{}};
}

// Runs the whole scripted reply through the model. The deltas "Hello **world**" and "\x1b[31m!"
// must join into a single answer, with the bold marks rendered and the escape byte made visible.
TEST(ChatStream, EventTable) {
  Harness h;
  h.ready();
  h.fake->events = fullReply();
  h.type("question");
  ASSERT_EQ(h.fake->sent.size(), 1u);
  // The first message of a chat has no session and uses -1 as its parent; both change once the
  // reply has named them.
  EXPECT_EQ(h.fake->sent[0].parentMessageID, -1);
  EXPECT_FALSE(h.fake->sent[0].chatSessionID);
  EXPECT_FALSE(h.m.reply.isStreaming);
  // The line break after "c" proves that the queries "d" and "e" are left out, and the one after
  // "document" that a single hit has no plural ending.
  for (const char* line :
       {"❯ question", "● Thinking…", "● Searching…", "● Searching: \"a\", \"b\", \"c\"\n",
        "● Found 1 document\n", "● Using calc␇…", "◉ Hello world␛[31m!"}) {
    EXPECT_TRUE(h.has(line)) << line;
  }
  EXPECT_EQ(h.m.conversation.chatSessionID, "sess-1234567890");
  // The status line keeps the first 8 characters of the session's ID, here "sess-123" out of
  // "sess-1234567890".
  EXPECT_EQ(h.m.status.sessionID, "sess-123");
  EXPECT_EQ(h.m.conversation.parentMessageID, 42);
  // Citations arrived as 2, then 1, and are listed by number. The sources come last, after the
  // answer.
  EXPECT_EQ(h.m.viewport->entries.back().content, "Sources (2): [1] doc-a  [2] doc-b");
  // Waits for the rename instead of assuming that it is complete when the reply is.
  EXPECT_TRUE(h.fake->waitFor(h.fake->renamed, 1));
  EXPECT_TRUE(h.fake->sent.back().files.empty());

  // The next message continues the thread and causes no second rename.
  h.fake->events = {models::StopEvent{}};
  h.type("again");
  ASSERT_EQ(h.fake->sent.size(), 2u);
  EXPECT_EQ(h.fake->sent[1].chatSessionID, "sess-1234567890");
  EXPECT_EQ(h.fake->sent[1].parentMessageID, 42);
  // Gives an unwanted second rename time to show up; checking at once could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.fake->renamed.size(), 1u);
  EXPECT_NE(h.m.viewport->entries.back().kind, entryKind::entrySources);
}

// An error ends the reply and suppresses the sources, even though a citation came before it. The
// attachments still went out with the message, so they are cleared as well.
TEST(ChatStream, ErrorsAndEmptyReplies) {
  Harness h;
  h.ready();
  models::ErrorEvent err;
  err.Error = "HTTP 500: boom\x1b]0;x";
  models::CitationEvent c;
  c.CitationNumber = 1;
  h.fake->events = {c, err};
  // The model's list holds what is sent and the input's list what is displayed. The test fills
  // both because sending has to empty both.
  h.m.conversation.attachedFiles.push_back({"f1", models::ChatFileType{}, "a.txt"});
  h.m.input.addFile("a.txt");
  h.type("q");
  EXPECT_TRUE(h.has("● Error: HTTP 500: boom␛]0;x"));
  EXPECT_EQ(h.fake->sent[0].files.size(), 1u);
  EXPECT_TRUE(h.m.conversation.attachedFiles.empty());
  EXPECT_TRUE(h.m.input.attachedFiles.empty());
  EXPECT_FALSE(h.has("Sources"));
  EXPECT_FALSE(h.m.reply.isStreaming);

  // A queue that just closes ends the reply; documents plural forms.
  models::SearchDocumentsEvent none, many;
  many.Documents.resize(12);
  // No stop event is scripted, so the closing of the queue alone has to finish the reply. Without
  // any text there must be no empty answer entry.
  h.fake->events = {none, many};
  h.type("q2");
  EXPECT_TRUE(h.has("● Found 0 documents\n"));
  EXPECT_TRUE(h.has("● Found 12 documents\n"));
  EXPECT_FALSE(h.m.reply.isStreaming);
  EXPECT_NE(h.m.viewport->entries.back().kind, entryKind::entryAgent);
}

// Enter yields a submit command, its message starts the reply, and the second Update returns the
// wait command. The queue stays open and empty, so running that command would block; callers pass
// StreamEventMsg to Update instead.
term::Cmd startReply(Harness& h, const std::string& text) {
  h.fake->events = {};
  h.fake->closeQueue = false;
  h.m.input.textInput.setValue(text);
  const term::Cmd submit = h.m.Update(key(KeyType::Enter));
  return h.m.Update(term::runCommand(submit));
}

models::MessageDeltaEvent delta(std::string text) {
  models::MessageDeltaEvent d;
  d.Content = std::move(text);
  return d;
}

// Steps through the reply by hand because the queue stays open: after the two scripted events a
// further wait would not return, so send cannot be used for the submission.
TEST(ChatStream, CancelStopsTheServerAndIgnoresLateEvents) {
  Harness h;
  h.ready();
  h.fake->closeQueue = false;
  h.fake->events = {models::SessionCreatedEvent{"s-1"}, models::MessageDeltaEvent{{}, "partial"}};
  h.send(key(KeyType::Runes));
  h.m.input.textInput.setValue("long question");
  term::Cmd cmd = h.m.Update(key(KeyType::Enter));
  cmd = h.m.Update(term::runCommand(cmd));  // submitMsg → first wait command
  cmd = h.m.Update(term::runCommand(cmd));  // session created
  cmd = h.m.Update(term::runCommand(cmd));  // delta
  ASSERT_TRUE(h.m.reply.isStreaming);
  h.send(key(KeyType::Runes));  // typing during a reply still reaches the input
  h.send(term::KeyMsg{KeyType::Runes, "x", false, false});
  EXPECT_EQ(h.m.input.textInput.value(), "x");
  // Enter during a reply must not start another one, and the count of sent messages stays at 1.
  h.m.Update(term::KeyMsg{KeyType::Enter, "", false, false});  // a second message is dropped
  EXPECT_EQ(h.fake->sent.size(), 1u);
  // Esc does several things here: it ends the reply locally, cancels the transfer, and tells the
  // server to stop session "s-1", an ID known only because the session event was delivered first.
  h.send(key(KeyType::Esc));
  EXPECT_FALSE(h.m.reply.isStreaming);
  EXPECT_TRUE(h.fake->cancelled.cancelled());
  EXPECT_TRUE(h.fake->waitFor(h.fake->stopped, 1));
  EXPECT_EQ(h.fake->stopped[0], "s-1");
  EXPECT_TRUE(h.fake->waitFor(h.fake->renamed, 1));
  // Text received before the cancel is kept as an answer, followed by the notice.
  EXPECT_TRUE(h.has("◉ partial\n● Generation stopped."));
  EXPECT_FALSE(h.m.quitPending);
  const auto before = h.m.viewport->entries.size();
  // Stream messages carry the queue they came from. Keeping the old one lets the test deliver late
  // events that can be told apart from those of the current reply.
  const auto cancelledQueue = h.fake->lastQueue;
  EXPECT_FALSE(h.m.Update(StreamEventMsg{models::MessageDeltaEvent{{}, "late"}, cancelledQueue}));
  EXPECT_FALSE(h.m.Update(StreamDoneMsg{std::nullopt, cancelledQueue}));
  EXPECT_EQ(h.m.viewport->entries.size(), before);

  // The next message's reply has begun by the time the cancelled one's wait command delivers:
  // what it brings is still not this reply's.
  ASSERT_TRUE(startReply(h, "next question"));
  ASSERT_TRUE(h.m.reply.isStreaming);
  // A reply is now running, so isStreaming alone would not reject this event. Only the comparison
  // of queues keeps "late" out of the new answer and keeps the old done message from ending it.
  EXPECT_FALSE(h.m.Update(StreamEventMsg{models::MessageDeltaEvent{{}, "late"}, cancelledQueue}));
  EXPECT_FALSE(h.m.Update(StreamDoneMsg{std::nullopt, cancelledQueue}));
  EXPECT_TRUE(h.m.reply.isStreaming);
  EXPECT_FALSE(h.fake->cancelled.cancelled());
  EXPECT_FALSE(h.has("late"));
  // The same kind of event on the current queue is accepted, and the returned command waits for
  // the next one.
  EXPECT_TRUE(
      h.m.Update(StreamEventMsg{models::MessageDeltaEvent{{}, "fresh"}, h.m.reply.streamCh}));
  EXPECT_EQ(h.m.viewport->reply.streamBuf, "fresh");
}

// A chat that ends mid-reply (the SSH user left) takes its transfer with it: the transport may be
// shared with other chats and would otherwise carry the reply on to nobody.
TEST(ChatStream, AChatThatGoesAwayMidReplyCancelsIt) {
  Harness h;
  h.ready();
  h.fake->closeQueue = false;
  h.fake->events = {models::MessageDeltaEvent{{}, "partial"}};
  h.send(key(KeyType::Runes));
  h.m.input.textInput.setValue("long question");
  term::Cmd cmd = h.m.Update(key(KeyType::Enter));
  cmd = h.m.Update(term::runCommand(cmd));  // submitMsg → first wait command
  cmd = h.m.Update(term::runCommand(cmd));  // delta
  ASSERT_TRUE(h.m.reply.isStreaming);
  // Ownership of the running reply goes with the move, so neither the moving nor the emptied h.m
  // may cancel it. The cancel comes when the final owner, gone, is destroyed at the end of its
  // block.
  Model moved = std::move(h.m);
  EXPECT_FALSE(h.fake->cancelled.cancelled()) << "a move is not an end";
  { Model gone = std::move(moved); }
  EXPECT_TRUE(h.fake->cancelled.cancelled());
}

// Command names ignore case, and /help ignores what follows it. Later commands are sent as
// submitMsg, which bypasses the input line and its menu.
TEST(ChatSlash, SimpleCommands) {
  Harness h;
  h.ready();
  h.type("/HELP me");
  EXPECT_TRUE(h.has("Telvor CLI Commands"));
  EXPECT_TRUE(h.has("  /attach <path>     Attach a file to next message"));
  EXPECT_TRUE(h.has("  Page Up/Down       Scroll half page"));
  h.m.input.textInput.setValue("/");
  h.m.input.menuVisible = false;
  h.send(key(KeyType::Enter));  // the menu would take it; send the line itself instead
  h.send(submitMsg{"/"});
  EXPECT_TRUE(h.has("Unknown command: /. Type /help for available commands."));
  // Lowercasing covers letters beyond ASCII: Ä becomes ä in the notice.
  h.send(submitMsg{"/ÄGENT"});
  EXPECT_TRUE(h.has("Unknown command: /ägent. Type /help for available commands."));
  h.send(submitMsg{"/agent abc"});
  EXPECT_TRUE(h.has("Invalid agent ID. Use a number."));
  h.send(submitMsg{"/agent 7"});
  EXPECT_TRUE(h.has("Agent 7 not found. Use /agent to see available agents."));
  h.send(submitMsg{"/attach"});
  EXPECT_TRUE(h.has("Usage: /attach <file_path>"));
  h.send(submitMsg{"/settings"});
  ASSERT_EQ(h.opened.size(), 1u);
  // The configured address ends in a slash, and the joined address must not contain two in a row.
  EXPECT_EQ(h.opened[0], "https://telvor.example/app/settings/general");
  EXPECT_TRUE(h.has("Opened https://telvor.example/app/settings/general in browser"));
  h.send(submitMsg{"/experiments"});
  EXPECT_TRUE(h.has(config::ExperimentsText(h.m.config.features).substr(0, 10)));
  h.send(submitMsg{"/QU\u0130T"});
  EXPECT_TRUE(h.quit);
}

// Runs the same choice locally and over SSH. In both cases the agent changes for the chat, but
// only the local one writes it to the configuration.
TEST(ChatSlash, AgentPickerSwitchesAndSaves) {
  for (const bool ssh : {false, true}) {
    Harness h;
    h.m.sshMode = ssh;
    h.ready();
    h.fake->agents = std::vector<models::AgentSummary>{
        {0, "Main", std::string(60, 'd'), true, true}, {5, "Five", "", false, true}};
    h.send(submitMsg{"/agent"});
    ASSERT_TRUE(h.m.picker.active);
    // The 60-character description is cut to 50 and gets "..."; the star marks the entry whose
    // first flag is set.
    EXPECT_EQ(h.m.picker.items[0].label, "0: Main * - " + std::string(50, 'd') + "...");
    // The selection stops at both ends instead of wrapping round: Up stays at 0, and two Downs in
    // a list of two stay at 1.
    h.send(key(KeyType::Up));
    EXPECT_EQ(h.m.picker.index, 0);
    h.send(key(KeyType::Down));
    h.send(key(KeyType::Down));
    EXPECT_EQ(h.m.picker.index, 1);
    h.send(key(KeyType::Enter));
    EXPECT_FALSE(h.m.picker.active);
    EXPECT_EQ(h.m.conversation.agentID, 5);
    EXPECT_EQ(h.m.status.agentName, "Five");
    EXPECT_TRUE(h.has("Switched to agent: Five"));
    EXPECT_EQ(h.saved.size(), ssh ? 0u : 1u);
    if (!ssh) {
      EXPECT_EQ(h.saved[0].DefaultAgentID, 5);
    }
  }
  Harness empty;
  empty.ready();
  empty.send(submitMsg{"/agent"});
  EXPECT_TRUE(empty.has("No agents available."));
  EXPECT_FALSE(empty.m.picker.active);
}

// The settings in effect may hold a token, server or agent that exists only in the environment;
// a save changes the file's own record and nothing else.
TEST(ChatSlash, SavesChangeOnlyWhatTheUserChose) {
  config::TelvorCliConfig effective;
  effective.ServerURL = "https://env.example";
  effective.APIKey = "env-pat";
  effective.DefaultAgentID = 9;
  effective.features.StreamMarkdown = false;
  // Tries a file without a token and one with its own, as the environment's token must not be
  // written into either.
  for (const std::string fileToken : {"", "file-pat"}) {
    Harness h(false, effective);
    h.file.ServerURL = "https://file.example";
    h.file.APIKey = fileToken;
    h.file.DefaultAgentID = 2;
    h.ready();
    h.fake->agents = std::vector<models::AgentSummary>{{5, "Five", "", false, true}};
    h.send(submitMsg{"/agent"});
    // Leaving the picker saves nothing, so the single save counted below belongs to "/agent 5".
    h.send(key(KeyType::Esc));
    h.send(submitMsg{"/agent 5"});
    ASSERT_EQ(h.saved.size(), 1u);
    // Only the agent differs from the file's record, 2 having become 5. The address, token and
    // switches of the effective settings do not leak in, and StreamMarkdown keeps its default
    // here.
    EXPECT_EQ(h.saved[0], (config::TelvorCliConfig{"https://file.example", fileToken, 5, {}}));
    EXPECT_EQ(h.m.config.DefaultAgentID, 5);

    // The wizard writes what was entered and keeps the file's agent and switches.
    h.file.DefaultAgentID = 4;
    h.send(submitMsg{"/configure"});
    h.type("http://typed.example");
    h.type("typed-pat");
    ASSERT_EQ(h.saved.size(), 2u);
    // The file's agent was set to 4 while the chat runs with 5. The wizard's save keeps the 4, and
    // the chat keeps its own 5 and its own switches.
    EXPECT_EQ(h.saved[1], (config::TelvorCliConfig{"http://typed.example", "typed-pat", 4, {}}));
    EXPECT_EQ(h.m.config.DefaultAgentID, 5);
    EXPECT_EQ(h.m.config.features.StreamMarkdown, false);
  }
}

// Of 16 sessions the picker shows 15, and its last row tells how many are left. That row has no
// session behind it, so Enter on it leaves the picker open.
TEST(ChatSlash, SessionsPickerAndResume) {
  Harness h;
  h.ready();
  std::vector<models::ChatSessionDetails> list;
  for (int i = 0; i < 16; ++i) {
    models::ChatSessionDetails s;
    // Two digits and six letters make each ID unique within its first 8 characters, the part that
    // the label shows.
    s.ID = fmt::format("{:02d}aaaaaa-0000-0000-0000-000000000000", i);
    s.Created = "2026-01-01";
    if (i == 1) s.Name = "Named";
    list.push_back(s);
  }
  h.fake->sessions = list;
  models::ChatSessionDetailResponse detail;
  detail.ChatSessionID = list[1].ID;
  detail.Description = "Named";
  detail.AgentName = "Agent X";
  detail.AgentID = 8;
  detail.Messages = {{1, std::nullopt, std::nullopt, "hi", "user", "", std::nullopt},
                     {2, 1, std::nullopt, "**answer**", "assistant", "", std::nullopt},
                     {3, 2, std::nullopt, "skip", "system", "", std::nullopt}};
  h.fake->details[list[1].ID] = detail;

  h.send(submitMsg{"/sessions   "});
  ASSERT_TRUE(h.m.picker.active);
  ASSERT_EQ(h.m.picker.items.size(), 16u);
  EXPECT_EQ(h.m.picker.items[0].label, "00aaaaaa  Untitled  (2026-01-01)");
  EXPECT_EQ(h.m.picker.items[15].label, "… and 1 more (use /resume <id> to open)");
  h.m.picker.index = 15;
  h.send(key(KeyType::Enter));
  EXPECT_TRUE(h.m.picker.active);
  h.m.picker.index = 1;
  h.send(key(KeyType::Enter));
  EXPECT_FALSE(h.m.picker.active);
  EXPECT_EQ(h.m.conversation.chatSessionID, list[1].ID);
  EXPECT_EQ(h.m.conversation.agentName, "Agent X");
  EXPECT_EQ(h.m.conversation.agentID, 8);
  // Message 3 is a system message and is not displayed, yet it is the last of the thread and so
  // the parent for the next question.
  EXPECT_EQ(h.m.conversation.parentMessageID, 3);
  // Earlier entries are gone after a resume. A question's rendering begins with an empty line, and
  // a separate spacer entry precedes the answer.
  EXPECT_EQ(h.transcript(), "\n❯ hi\n\n◉ answer\n● Resumed session: Named\n");

  const int listed = h.fake->listSessionsCalls;
  h.send(submitMsg{"/resume " + list[1].ID});  // a full id is fetched without listing
  EXPECT_EQ(h.fake->listSessionsCalls, listed);
  // A short ID is treated as a prefix: "01aa" is found in the list and replaced by the full ID
  // before the session is fetched.
  h.send(submitMsg{"/resume 01aa"});
  EXPECT_EQ(h.fake->fetched.back(), list[1].ID);
  // Shorter than a full id in characters, though not in bytes: still looked up in the list.
  const std::string accented = "01aa" + std::string(20, 'x') + "ééééééééééé";
  h.send(submitMsg{"/resume " + accented});
  // Two more listings than before: one for "01aa" and one for this text. With no match in the
  // list, the text is fetched as it was typed.
  EXPECT_EQ(h.fake->listSessionsCalls, listed + 2);
  EXPECT_EQ(h.fake->fetched.back(), accented);
  h.send(submitMsg{"/resume zzz"});
  EXPECT_EQ(h.fake->fetched.back(), "zzz");
  EXPECT_TRUE(h.has("● Error: Could not load session: session not found: zzz"));
}

// A server's names, titles and messages lose their bidirectional controls before they reach the
// screen, so that they cannot reorder what is shown beside them (the marker, the description, the
// rest of a notice); the text of the answers and messages keeps them, for right-to-left writing.
TEST(ChatBidi, ServerLabelsLoseBidirectionalControlsAnswersKeepThem) {
  Harness h;
  h.ready(100, 30);
  h.fake->agents = std::vector<models::AgentSummary>{
      {4, "Admin\u202Egnp.exe", "\u2067reads\u2069 files\u200F", false, true}};
  h.send(submitMsg{"/agent"});
  ASSERT_TRUE(h.m.picker.active);
  EXPECT_NE(
      style::stripAnsi(h.m.View()).find("4: Admin\uFFFDgnp.exe - \uFFFDreads\uFFFD files\u200F"),
      std::string::npos)
      << style::stripAnsi(h.m.View());
  h.send(key(KeyType::Enter));
  EXPECT_EQ(h.m.conversation.agentName, "Admin\uFFFDgnp.exe");
  EXPECT_NE(style::stripAnsi(h.m.View()).find("Admin\uFFFDgnp.exe"), std::string::npos);
  EXPECT_TRUE(h.has("● Switched to agent: Admin\uFFFDgnp.exe\n"));

  models::ChatSessionDetails session;
  session.ID = "0123abcd-0000-0000-0000-000000000000";
  session.Name = "Plan \u2068B\u2069";
  session.Created = "2026-01-01\u202D";
  h.fake->sessions = std::vector<models::ChatSessionDetails>{session};
  models::ChatSessionDetailResponse detail;
  detail.ChatSessionID = session.ID;
  detail.Description = "Plan \u2068B\u2069";
  detail.AgentName = "\u202BAgent";
  detail.Messages = {{1, std::nullopt, std::nullopt, "\u2067q\u2069", "user", "", std::nullopt},
                     {2, 1, std::nullopt, "\u202Ba\u202C \u200F", "assistant", "", std::nullopt}};
  h.fake->details[session.ID] = detail;
  h.send(submitMsg{"/sessions"});
  ASSERT_TRUE(h.m.picker.active);
  EXPECT_NE(style::stripAnsi(h.m.View()).find("0123abcd  Plan \uFFFDB\uFFFD  (2026-01-01\uFFFD)"),
            std::string::npos)
      << style::stripAnsi(h.m.View());
  h.send(key(KeyType::Enter));
  EXPECT_EQ(h.m.conversation.agentName, "\uFFFDAgent");
  // Here the controls must survive unchanged: the question and the answer are content, unlike the
  // agent's name and the title beside them.
  EXPECT_TRUE(h.has("❯ \u2067q\u2069\n")) << h.transcript();
  EXPECT_TRUE(h.has("◉ \u202Ba\u202C \u200F")) << h.transcript();
  EXPECT_TRUE(h.has("● Resumed session: Plan \uFFFDB\uFFFD\n")) << h.transcript();

  models::ToolStartEvent tool;
  tool.ToolName = "calc\u202E";
  models::ErrorEvent err;
  err.Error = "quota of \u2067user\u2069 \u202Eexceeded";
  // Puts a label, answer text and an error into one reply, so both treatments are checked side by
  // side. The text received before the error remains in the transcript.
  h.fake->events = {tool, delta("\u2067\u05e9\u05dc\u05d5\u05dd\u2069 \u200F"), err};
  h.type("q");
  EXPECT_TRUE(h.has("● Using calc\uFFFD…")) << h.transcript();
  EXPECT_TRUE(h.has("\u2067\u05e9\u05dc\u05d5\u05dd\u2069 \u200F")) << h.transcript();
  EXPECT_TRUE(h.has("● Error: quota of \uFFFDuser\uFFFD \uFFFDexceeded")) << h.transcript();
  const std::string screen = style::stripAnsi(h.m.View());
  EXPECT_NE(screen.find("Error: quota of \uFFFDuser\uFFFD \uFFFDexceeded"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\u2067\u05e9\u05dc\u05d5\u05dd\u2069"), std::string::npos) << screen;

  h.send(AgentsLoadedMsg{base::fail(base::newError("HTTP 503: \u202Edown"))});
  EXPECT_TRUE(h.has("● Error: Could not load agents: HTTP 503: \uFFFDdown")) << h.transcript();
}

// Attachments collect until a message is sent, whether they come from /attach or from a file
// dropped on the terminal. A failed upload adds none, which is why the count is 2 after three
// attempts.
TEST(ChatSlash, AttachmentsGoWithTheNextMessage) {
  Harness h;
  h.ready();
  h.send(submitMsg{"/attach /tmp/missing.txt"});
  EXPECT_TRUE(h.has("Uploading /tmp/missing.txt..."));
  EXPECT_TRUE(h.has("Error: Upload failed: open /tmp/missing.txt"));
  h.send(submitMsg{"/attach /tmp/a\x1b.txt"});
  EXPECT_TRUE(h.has("Attached: /tmp/a␛.txt"));
  // The displayed name has its escape byte replaced by a symbol, in the notice and in the input's
  // list alike.
  EXPECT_EQ(h.m.input.attachedFiles, std::vector<std::string>{"/tmp/a␛.txt"});
  h.send(fileDropMsg{"/tmp/b.txt"});
  EXPECT_EQ(h.m.conversation.attachedFiles.size(), 2u);
  h.send(submitMsg{"/new"});  // a new chat keeps the attachments
  EXPECT_EQ(h.m.conversation.attachedFiles.size(), 2u);
  h.fake->events = {models::StopEvent{}};
  h.type("with files");
  ASSERT_EQ(h.fake->sent.size(), 1u);
  EXPECT_EQ(h.fake->sent[0].files.size(), 2u);
  EXPECT_TRUE(h.m.conversation.attachedFiles.empty());

  Harness ssh;
  ssh.m.sshMode = true;
  ssh.ready();
  ssh.send(submitMsg{"/attach /tmp/a.txt"});
  EXPECT_TRUE(ssh.has("Error: Upload failed: attachments are not available over SSH"));
  // Over SSH the refusal comes before any upload is attempted, so the client must not have been
  // called.
  EXPECT_TRUE(ssh.fake->uploaded.empty());
  ssh.send(submitMsg{"/connectors"});
  // The browser callback is not tried over SSH either; the user gets the address to visit instead.
  EXPECT_TRUE(ssh.opened.empty());
  EXPECT_TRUE(
      ssh.has("Failed to open browser. Visit: https://telvor.example/admin/indexing/status"));
}

// Goes through the setup from start to finish: rejected addresses, a failed connection test, a
// second try that keeps the earlier entries, and a later /configure that is cancelled.
TEST(ChatWizard, FirstRunSetup) {
  Harness h(true, config::TelvorCliConfig{});
  h.send(term::WindowSizeMsg{80, 24});
  // A window size alone does not start the setup; it begins with inputReadyMsg, when keys can be
  // taken.
  EXPECT_FALSE(h.m.configState);
  h.send(inputReadyMsg{});
  ASSERT_TRUE(h.m.configState);
  EXPECT_EQ(h.m.configState->step, configStep::stepServerURL);
  h.send(key(KeyType::Enter));
  EXPECT_TRUE(h.has("URL must start with http:// or https://"));
  // The scheme is compared as written, so capitals are refused just like an address without a
  // scheme.
  h.type("HTTPS://x");
  EXPECT_EQ(h.m.configState->step, configStep::stepServerURL);
  h.type("telvor.example");
  EXPECT_EQ(h.m.configState->step, configStep::stepServerURL);
  h.type("http://h.example///");
  ASSERT_EQ(h.m.configState->step, configStep::stepAPIKey);
  // Trailing slashes are removed before the address is stored, however many there are.
  EXPECT_EQ(h.m.configState->serverURL, "http://h.example");
  EXPECT_EQ(h.m.input.textInput.echoMode, term::EchoMode::Password);
  EXPECT_EQ(style::stripAnsi(h.m.input.customPrompt), "(2/2) Personal access token ❯ ");
  h.send(key(KeyType::Enter));
  EXPECT_TRUE(h.has("Personal access token is required."));

  h.fake->testError = base::newError("HTTP 401: bad token");
  h.type("tok");
  EXPECT_TRUE(h.has("● Error: Connection failed: HTTP 401: bad token"));
  // A failed test goes back to the first step and offers the entered address as the placeholder.
  // Nothing has been saved and no client installed, so the chat is still unconfigured.
  ASSERT_EQ(h.m.configState->step, configStep::stepServerURL);
  EXPECT_EQ(h.m.input.textInput.placeholder, "http://h.example");
  EXPECT_TRUE(h.saved.empty());
  EXPECT_FALSE(h.m.client);

  h.fake->testError.reset();
  h.fake->agents = std::vector<models::AgentSummary>{{0, "Main", "", true, true}};
  // An empty Enter now accepts the remembered address, whereas at the start it was an error
  // because there was none. The token "tok" is kept in the same way.
  h.send(key(KeyType::Enter));
  EXPECT_NE(style::stripAnsi(h.m.input.customPrompt).find("[keep existing]"), std::string::npos);
  h.send(key(KeyType::Enter));
  EXPECT_FALSE(h.m.configState);
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].ServerURL, "http://h.example");
  EXPECT_EQ(h.saved[0].APIKey, "tok");
  EXPECT_TRUE(h.has("Connected to http://h.example. Configuration saved."));
  EXPECT_EQ(h.m.status.serverURL, "http://h.example");
  EXPECT_EQ(h.m.status.agentName, "Main");
  EXPECT_EQ(h.m.startMode, startMode::startNormal);
  EXPECT_EQ(h.m.input.textInput.placeholder, "Send a message…");

  h.send(submitMsg{"/configure"});
  ASSERT_TRUE(h.m.configState);
  // Inside the wizard Ctrl+D cancels at the first press and does not count towards quitting.
  h.send(key(KeyType::CtrlD));
  EXPECT_FALSE(h.m.configState);
  EXPECT_FALSE(h.quit);
  EXPECT_TRUE(h.has("Configuration cancelled."));
}

// Leaving the setup depends on how it began: in a first run Esc quits without a notice, while
// after /configure it returns to the chat with one.
TEST(ChatWizard, CancelAndLateResults) {
  Harness first(true, config::TelvorCliConfig{});
  first.ready();
  first.send(key(KeyType::Esc));
  EXPECT_TRUE(first.quit);
  EXPECT_FALSE(first.has("Configuration cancelled."));

  Harness h;
  h.ready();
  // Opens a picker directly to show that the wizard refuses to start on top of it. Esc closes the
  // picker, and only then does /configure take effect.
  h.m.picker.show(pickerKind::pickerAgents, {{"1", "x"}});
  h.send(submitMsg{"/configure"});
  EXPECT_TRUE(h.has("Close the current selection first."));
  h.send(key(KeyType::Esc));
  h.send(submitMsg{"/configure"});
  h.send(key(KeyType::Enter));                             // keeps the configured URL
  const term::Cmd test = h.m.Update(key(KeyType::Enter));  // keeps the token; test not run yet
  ASSERT_TRUE(h.m.configState);
  ASSERT_EQ(h.m.configState->step, configStep::stepTesting);
  EXPECT_EQ(h.m.configState->serverURL, "https://telvor.example");
  // The spinner animates the prompt while testing.
  const std::string before = h.m.input.customPrompt;
  // The tick must carry this spinner's own ID. The command returned asks for the next frame, and
  // the changed prompt shows that this frame was drawn.
  EXPECT_TRUE(h.m.Update(term::SpinnerTickMsg{h.m.configState->spinner.id(), 0, {}}));
  EXPECT_NE(h.m.input.customPrompt, before);
  h.send(key(KeyType::Esc));
  EXPECT_TRUE(h.has("Configuration cancelled."));
  // The connection test succeeds only after the cancel. Its result must neither bring the wizard
  // back nor save or announce anything.
  h.run(test);  // the late result finds no wizard
  EXPECT_FALSE(h.m.configState);
  EXPECT_TRUE(h.saved.empty());
  EXPECT_FALSE(h.has("Connected to"));

  Harness ssh;
  ssh.m.sshMode = true;
  ssh.ready();
  // Over SSH the wizard does not start: the session keeps the service's server.
  ssh.send(submitMsg{"/configure"});
  EXPECT_TRUE(ssh.has("/configure is not available over SSH"));
  EXPECT_FALSE(ssh.m.configState);
  // With no wizard open this is an ordinary chat message, so the address in it must leave the
  // configuration alone.
  ssh.type("http://other.example");
  EXPECT_TRUE(ssh.saved.empty());
  EXPECT_EQ(ssh.m.config.ServerURL, "https://telvor.example/");
  EXPECT_FALSE(ssh.has("Connected to"));
}

// Starts a reply whose events the test delivers itself; returns the first wait command.
TEST(ChatStream, LineEndsSplitAcrossDeltasStayOneLineEnd) {
  struct Case {
    std::vector<std::string> deltas;
    std::string content;
  };
  for (const auto& c : std::vector<Case>{
           {{"one\r", "\ntwo"}, "one\ntwo"},
           {{"one\r", "two"}, "one\ntwo"},
           {{"one\r", "\r\n", "two"}, "one\n\ntwo"},
           {{"a\r", "", "\nb"}, "a\nb"},
           {{"end\r"}, "end\n"},
       }) {
    Harness h;
    h.ready();
    ASSERT_TRUE(startReply(h, "q"));
    // The returned wait commands are left unused: the queue is open and empty, and running one
    // would block.
    for (const auto& d : c.deltas) h.m.Update(StreamEventMsg{delta(d), h.m.reply.streamCh});
    h.m.Update(StreamEventMsg{models::StopEvent{}, h.m.reply.streamCh});
    ASSERT_EQ(h.m.viewport->entries.back().kind, entryKind::entryAgent);
    EXPECT_EQ(h.m.viewport->entries.back().content, c.content) << c.content;
  }
}

// Compares the renderer's counter before and after a resume: three answers must cost exactly three
// renderings, and each heading must appear once.
TEST(ChatSlash, ResumeRendersEachAnswerOnce) {
  Harness h;
  h.ready();
  models::ChatSessionDetailResponse detail;
  detail.ChatSessionID = "11111111-2222-3333-4444-555555555555";
  for (int i = 0; i < 3; ++i) {
    detail.Messages.push_back(
        {2 * i + 1, std::nullopt, std::nullopt, "question", "user", "", std::nullopt});
    detail.Messages.push_back({2 * i + 2, 2 * i + 1, std::nullopt,
                               "## Answer " + std::to_string(i) + "\n\n- **bold** item\n",
                               "assistant", "", std::nullopt});
  }
  const std::size_t before = h.m.viewport->renderer->renders();
  h.send(SessionResumedMsg{detail});
  EXPECT_EQ(h.m.viewport->renderer->renders() - before, 3u);
  const std::string t = h.transcript();
  for (int i = 0; i < 3; ++i) {
    const std::string heading = "## Answer " + std::to_string(i);
    const auto first = t.find(heading);
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find(heading, first + 1), std::string::npos) << "shown twice:\n" << t;
  }
  // Three questions, three answers, three spacers and one notice make 10 entries.
  EXPECT_EQ(h.m.viewport->entries.size(), 3u * 2u + 3u + 1u);  // spacer per answer, info line
  for (const auto& e : h.m.viewport->entries) {
    if (e.kind == entryKind::entryAgent) {
      EXPECT_EQ(e.rendered, h.m.viewport->renderAgentContent(e.content));
    }
  }
}

// A 1 MB reply in 2 KB deltas with resizes and keys mashed in between: every key reaches the
// input line, the screen keeps its size, and the finished reply is the full rendering at the
// final width.
TEST(ChatFaults, HugeReplyWithResizesAndMashedKeys) {
  Harness h;
  h.ready(80, 24);
  viewport::Clock::time_point t = viewport::Clock::now();
  // The reply reads its time from t, which advances 20 ms per delta, so its timing does not depend
  // on the speed of the machine. The lambda refers to t, so t must outlive its use.
  h.m.viewport->reply.now = [&t] { return t; };
  ASSERT_TRUE(startReply(h, "big"));
  const std::string para =
      "Paragraph with **bold** text, `code`, and a [link](https://example.com) that wraps "
      "across several lines of the transcript.\n\n- item one\n- item two\n\n";
  std::string reply;
  std::string typed;
  // Keys that do not move the input's cursor, so the typed letters stay in order.
  const std::vector<KeyType> noise{KeyType::PgUp,      KeyType::PgDown, KeyType::ShiftUp,
                                   KeyType::ShiftDown, KeyType::CtrlO,  KeyType::Up,
                                   KeyType::Down,      KeyType::End,    KeyType::Tab};
  const std::vector<std::pair<int, int>> sizes{{120, 40}, {60, 20}};
  int step = 0;
  // Each chunk has at least 2048 bytes, so the loop ends within 512 rounds, and steps 32 and 96,
  // where the resizes happen, are reached.
  while (reply.size() < 1024 * 1024) {
    std::string chunk;
    while (chunk.size() < 2048) chunk += para;
    reply += chunk;
    t += std::chrono::milliseconds(20);
    EXPECT_TRUE(
        h.m.Update(StreamEventMsg{delta(chunk), h.m.reply.streamCh}));  // the next wait command
    const std::string letter(1, static_cast<char>('a' + step % 26));
    h.m.Update(term::KeyMsg{KeyType::Runes, letter, false, false});
    typed += letter;
    h.m.Update(key(noise[static_cast<std::size_t>(step) % noise.size()]));
    if (step == 32 || step == 96) {  // each resize renders the reply so far once in full
      const auto [w, ht] = sizes[step == 32 ? 0 : 1];
      h.m.Update(term::WindowSizeMsg{w, ht});
    }
    if (step % 32 == 0) {
      // The screen must have exactly the current number of rows. At steps 32 and 96 this check
      // follows directly after a resize.
      EXPECT_EQ(style::splitLines(h.m.View()).size(), static_cast<std::size_t>(h.m.height));
    }
    ++step;
  }
  h.m.Update(StreamEventMsg{models::StopEvent{}, h.m.reply.streamCh});
  EXPECT_FALSE(h.m.reply.isStreaming);
  EXPECT_EQ(h.m.input.textInput.value(), typed);
  const auto& answer = h.m.viewport->entries.back();
  ASSERT_EQ(answer.kind, entryKind::entryAgent);
  EXPECT_EQ(answer.content, reply);
  // The answer put together from hundreds of deltas must equal one rendering of the whole text at
  // the last width, 60 columns.
  EXPECT_EQ(answer.rendered, h.m.viewport->renderAgentContent(reply));
  EXPECT_EQ(style::splitLines(h.m.View()).size(), static_cast<std::size_t>(h.m.height));
}

// A chat holding thousands of messages still lays out, scrolls and accepts keys.
TEST(ChatFaults, ThousandsOfMessages) {
  Harness h;
  h.ready(80, 24);
  h.m.viewport->clearAll();
  for (int i = 0; i < 3000; ++i) {
    h.m.viewport->addUserMessage("message " + std::to_string(i));
    h.m.viewport->addInfo("note " + std::to_string(i));
  }
  const std::string bottom = style::stripAnsi(h.m.View());
  const auto lines = style::splitLines(bottom);
  ASSERT_EQ(lines.size(), 24u);
  // Row 19 is the last of the 20 transcript rows and therefore shows the newest entry.
  EXPECT_EQ(lines[19], "● note 2999");
  for (int i = 0; i < 50; ++i) h.send(key(KeyType::PgUp));
  // Fifty presses of 10 lines each, far from the limit at the top.
  EXPECT_EQ(h.m.viewport->scrollOffset, 500);
  // A distance beyond the top is cut to the total lines less the visible ones, so the first line
  // ends up on the first row. Row 0 is the empty line that opens a question, which puts the text
  // on row 1.
  h.m.viewport->scrollUp(1'000'000, h.m.viewportHeight());
  EXPECT_EQ(h.m.viewport->scrollOffset, h.m.viewport->totalLines() - h.m.viewportHeight());
  const std::string top = style::stripAnsi(h.m.View());
  EXPECT_EQ(style::splitLines(top)[1], "❯ message 0");
  h.send(term::KeyMsg{KeyType::Runes, "still typing", false, false});
  EXPECT_EQ(h.m.input.textInput.value(), "still typing");
}

// A server that never answers: the chat keeps taking keys, Esc ends the reply at once and the
// outstanding wait command returns promptly, and the next message can be sent.
TEST(ChatFaults, ServerThatNeverAnswers) {
  // Uses the real client against a local server instead of the fake, so the wait is a genuine
  // network wait that only a cancel can end.
  fake::FakeServer server;
  server.addRoute(testing::silentRoute("POST", "/*"));
  ASSERT_GT(server.start(), 0);
  config::TelvorCliConfig cfg;
  cfg.ServerURL = server.url();
  cfg.APIKey = "pat";
  Model m = NewModel(cfg, api::NewClient(cfg));
  m.Update(term::WindowSizeMsg{80, 24});
  m.Update(inputReadyMsg{});
  m.input.textInput.setValue("hello?");
  const term::Cmd submit = m.Update(key(KeyType::Enter));
  const term::Cmd wait = m.Update(term::runCommand(submit));
  ASSERT_TRUE(wait);
  ASSERT_TRUE(m.reply.isStreaming);
  // The wait command blocks, so it runs on another thread while the test goes on sending keys.
  // Having no result after 300 ms confirms that it is truly waiting.
  auto pending = std::async(std::launch::async, [wait] { return term::runCommand(wait); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  for (const char* text : {"a", "b", "c"})
    m.Update(term::KeyMsg{KeyType::Runes, text, false, false});
  EXPECT_EQ(m.input.textInput.value(), "abc");
  const auto cancelled = std::chrono::steady_clock::now();
  m.Update(key(KeyType::Esc));
  EXPECT_FALSE(m.reply.isStreaming);
  // Five seconds bound the wait for the thread, and the stricter two-second check follows. A
  // future from std::async also waits in its destructor, so a command that never returned would
  // still hold up the test's end.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
  const auto entries = m.viewport->entries.size();
  // The outstanding wait did produce a message, but its reply is over. Update returns no command
  // and adds no entry.
  EXPECT_FALSE(m.Update(pending.get()));  // the late result is dropped
  EXPECT_EQ(m.viewport->entries.size(), entries);
  EXPECT_EQ(style::stripAnsi(m.viewport->entries.back().rendered), "● Generation stopped.");
  m.input.textInput.setValue("again");
  const term::Cmd again = m.Update(key(KeyType::Enter));
  EXPECT_TRUE(m.Update(term::runCommand(again)));
  EXPECT_TRUE(m.reply.isStreaming);
  // Ends the second reply before the server stops. Its wait command was only checked for being
  // present and was not run.
  m.Update(key(KeyType::Esc));
  server.stop();
}

}  // namespace
}  // namespace telvor::tui
