// The connection setup wizard: server URL, personal access token, a background connection test
// with a spinner in the prompt, then the saved configuration and a new client.
#include <chrono>

#include "tui/app.h"

namespace telvor::tui {

namespace {

std::string configURLPrompt(const Look& look) {
  const Palette& p = look.palette;
  return p.infoStyle.render("(1/2) Server URL ") + p.dimStyle.render(look.glyphs.chevron) + " ";
}

std::string configAPIKeyPrompt(const Look& look, bool tokenKnown) {
  const Palette& p = look.palette;
  std::string out = p.infoStyle.render("(2/2) Personal access token ");
  // The hint matches handleConfigureSubmit, where an empty answer keeps the token already held.
  if (tokenKnown) out += p.dimStyle.render("[keep existing] ");
  return out + p.dimStyle.render(look.glyphs.chevron) + " ";
}

std::string configTestingPrompt(const Look& look, const term::Spinner& spinner) {
  return "  " + spinner.View() + " Testing connection" + look.glyphs.ellipsis;
}

// A position of 0 makes rfind a pure prefix test, so a scheme appearing later in the text does not
// count. The comparison is case-sensitive.
bool hasScheme(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

// The refusals come before any state is created, so a refused call changes nothing but the
// transcript. Once configState exists, handleKey offers keys to the wizard ahead of the reply and
// the picker.
term::Cmd Model::enterConfigureMode() {
  // A remote user may not point the service at another address: the service's host could reach
  // places (its loopback, its network) that the user cannot, and the user's token would go there.
  if (sshMode) {
    viewport->addWarning("/configure is not available over SSH");
    return {};
  }
  if (reply.isStreaming) {
    viewport->addWarning("Cannot configure while streaming. Press Esc to cancel generation first.");
    return {};
  }
  if (picker.active) {
    viewport->addWarning("Close the current selection first.");
    return {};
  }
  configState = std::make_shared<tui::configState>();
  configState->step = configStep::stepServerURL;
  // The wizard edits these copies. The live configuration and client stay as they are until a
  // connection test succeeds, so cancelling needs no undo.
  configState->serverURL = config.ServerURL;
  configState->apiKey = config.APIKey;
  viewport->addInfo("Configure connection (Enter keeps current value, Esc to cancel)");
  input.setForConfigure(configURLPrompt(*look), config.ServerURL, false);
  return {};
}

// Advances one step per accepted answer: URL, then token, then testing. A refused answer returns
// without changing the step, so the same question stands.
term::Cmd Model::handleConfigureSubmit(const std::string& value) {
  if (!configState) return {};
  auto& st = *configState;
  switch (st.step) {
    case configStep::stepServerURL: {
      // An empty answer keeps the draft value, which after a failed test is the address just
      // tried, not the configured one. It still has to pass the scheme check.
      const std::string url = value.empty() ? st.serverURL : value;
      if (!hasScheme(url)) {
        viewport->addWarning("URL must start with http:// or https://");
        return {};
      }
      std::string normalised = url;
      while (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
      st.serverURL = normalised;
      st.step = configStep::stepAPIKey;
      viewport->addInfo("Server: " + safeText(st.serverURL, true));
      input.setForConfigure(configAPIKeyPrompt(*look, !st.apiKey.empty()), "", true);
      return {};
    }
    case configStep::stepAPIKey: {
      const std::string key = value.empty() ? st.apiKey : value;
      if (key.empty()) {
        viewport->addWarning("Personal access token is required.");
        return {};
      }
      st.apiKey = key;
      st.step = configStep::stepTesting;
      st.spinner = term::Spinner(look->palette.accentStyle);
      input.setForConfigure(configTestingPrompt(*look, st.spinner), "", false);
      // The test is bounded to ten seconds. Its cancel function is kept in two places: in the
      // wizard, so that leaving stops a running test, and in the command, which calls it once the
      // test is over.
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(10));
      st.cancelTest = cancel;
      config::TelvorCliConfig testConfig;
      testConfig.ServerURL = st.serverURL;
      testConfig.APIKey = st.apiKey;
      // The command runs off the model's thread, so it captures copies of the settings and the
      // factory rather than the model or the wizard state, which may be gone before it finishes.
      term::Cmd test = [ctx = ctx, cancel = cancel, testConfig,
                        factory = newClient](std::stop_token token) -> term::Msg {
        ConfigTestResultMsg msg;
        msg.Err = withStop(token, ctx, [&](const base::Context& c) -> std::optional<base::Error> {
          // This client serves the test alone; the chat's own client is built from the full
          // configuration after success.
          ClientPtr testClient = factory ? factory(testConfig) : nullptr;
          if (!testClient) return base::newError("no client");
          return testClient->TestConnection(c);
        });
        cancel();
        return msg;
      };
      // Both commands are started together so that the spinner keeps turning while the test waits
      // on the network.
      return term::Batch({st.spinner.tick(), std::move(test)});
    }
    case configStep::stepTesting:
      // Enter during the test is consumed without effect, which prevents a second test from
      // starting beside the first.
      return {};
  }
  return {};
}

term::Cmd Model::handleConfigureSpinnerTick(const term::Msg& tick) {
  // Returning no command ends the chain of ticks once the test is over or the wizard has closed.
  if (!configState || configState->step != configStep::stepTesting) return {};
  term::Cmd next = configState->spinner.Update(tick);
  input.setCustomPrompt(configTestingPrompt(*look, configState->spinner));
  return next;
}

term::Cmd Model::handleConfigTestResult(const ConfigTestResultMsg& msg) {
  // A cancelled test can still deliver its result; with the wizard gone it is dropped.
  if (!configState) return {};
  auto& st = *configState;
  // Goes back to the first question but keeps the entered URL and token, so pressing Enter twice
  // repeats the same attempt. The finished test's cancel function is let go.
  auto backToStart = [&](const std::string& error) {
    viewport->addError(error);
    st.step = configStep::stepServerURL;
    st.cancelTest = nullptr;
    input.setForConfigure(configURLPrompt(*look), st.serverURL, false);
  };
  if (msg.Err) {
    backToStart("Connection failed: " + safeText(msg.Err->message()));
    return {};
  }
  config.ServerURL = st.serverURL;
  config.APIKey = st.apiKey;
  // Only what the user entered here goes into the file; the agent and feature switches in
  // effect may come from the environment or a flag and stay out of it.
  const auto entered = [url = st.serverURL, key = st.apiKey](config::TelvorCliConfig& file) {
    file.ServerURL = url;
    file.APIKey = key;
  };
  if (!sshMode && saveConfig) {
    if (auto saved = saveConfig({entered, /*replacesUndecodable=*/true}); !saved) {
      backToStart("Could not save config: " + safeText(saved.error().message()));
      return {};
    }
  }
  client = newClient ? newClient(config) : nullptr;
  viewport->addInfo("Connected to " + safeText(st.serverURL, true) + ". Configuration saved.");
  status.setServer(st.serverURL);
  // Once a connection works, cancelling a later configuration returns to the chat instead of
  // quitting, which is what cancelConfigure does in first-run mode.
  startMode = startMode::startNormal;
  // Destroys the state that st refers to, so st must not be used after this call.
  exitConfigureMode();
  if (!client) return {};
  return loadAgentsCmd(client);
}

term::Cmd Model::cancelConfigure() {
  // A first run has no client to chat with, so cancelling ends the program. The wizard is closed
  // first, which also stops a running test.
  if (startMode == startMode::startFirstRun) {
    exitConfigureMode();
    return term::Quit();
  }
  viewport->addInfo("Configuration cancelled.");
  exitConfigureMode();
  return {};
}

void Model::exitConfigureMode() {
  // Has to come before the reset, which drops the wizard's hold on the cancel function. After a
  // successful test the command has already called the same function, so it must tolerate a second
  // call.
  if (configState && configState->cancelTest) configState->cancelTest();
  configState.reset();
  input.resetForChat();
}

}  // namespace telvor::tui
