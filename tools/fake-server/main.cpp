#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  httplib::Server server;
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"backend_version":"3.1.0"})", "application/json");
  });
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "fake-server: cannot bind\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
