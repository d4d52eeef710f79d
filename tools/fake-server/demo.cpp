#include "demo.h"

#include <httplib.h>

namespace telvor::fake {

bool serveDemo(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" && req.path == "/api/version") {
    res.set_content(R"({"backend_version":"3.2.0"})", "application/json");
    return true;
  }
  return false;
}

}  // namespace telvor::fake
