#pragma once
// The bundled demo content: a small fictional company's documents, agents and answers.

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace telvor::fake {

// Answers a request from the demo content; false when the demo has nothing at that path.
bool serveDemo(const httplib::Request& req, httplib::Response& res);

}  // namespace telvor::fake
