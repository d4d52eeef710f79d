// The stand-alone stand-in server: prints its port on the first line of stdout, then serves until
// it is terminated. `--script FILE` loads routes (a JSON list); `--demo` serves the demo content,
// streaming answers with FAKE_SERVER_PACE_MS milliseconds between packets (30 by default).
// Control endpoints let a test script it from outside: POST /__control/routes (a JSON list of
// routes, replacing the current ones), GET /__control/requests, POST /__control/reset.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_server.h"

int main(int argc, char** argv) {
  int port = 0;
  bool demo = false;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--demo") {
      demo = true;
    } else if (arg == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-server [--port N] [--demo] [--script routes.json]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for them on this thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  telvor::fake::FakeServer server(demo);
  auto loadRoutes = [&server](const std::string& text) {
    auto list = nlohmann::json::parse(text);
    std::vector<telvor::fake::Route> routes;
    for (const auto& r : list) routes.push_back(telvor::fake::routeFromJson(r));
    server.setRoutes(std::move(routes));
  };
  try {
    if (!script.empty()) {
      std::ifstream in(script);
      std::stringstream s;
      s << in.rdbuf();
      loadRoutes(s.str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-server: bad script: %s\n", e.what());
    return 2;
  }

  int bound = server.start(port);
  if (bound < 0) {
    std::fprintf(stderr, "fake-server: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%d\n", bound);
  std::fflush(stdout);

  int signo = 0;
  sigwait(&stopSignals, &signo);
  server.stop();
  return 0;
}
