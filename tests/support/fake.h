#pragma once
// An in-process stand-in server on loopback, started for one test.

#include <gtest/gtest.h>

#include "fake_server.h"

namespace telvor::testing {

using fake::Chunk;
using fake::Route;

inline Route jsonRoute(std::string method, std::string path, int status, std::string body) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A route that takes every request to `path` and never answers it.
inline Route silentRoute(std::string method, std::string path) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.delayBeforeHeadersMs = -1;
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running without a server.
  void SetUp() override { ASSERT_GT(server.start(), 0); }
  void TearDown() override { server.stop(); }

  fake::FakeServer server;
};

}  // namespace telvor::testing
