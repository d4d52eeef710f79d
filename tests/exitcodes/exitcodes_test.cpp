/*
 * Checks how an HTTP status or a chain of wrapped errors becomes an exit status, and how version
 * text is parsed and ordered. Table loops print the failing input, so one run shows each row that
 * breaks. The later tests pass small values straight in and share no state, so order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "exitcodes/exitcodes.h"
#include "version/version.h"

namespace telvor {
namespace {

using exitcodes::Code;

TEST(ExitCodes, ForHTTPStatus) {
  struct Case {
    int64_t status;
    Code want;
  } cases[] = {
      {200, Code::Success},      {299, Code::Success},     {400, Code::BadRequest},
      {422, Code::BadRequest},   {401, Code::AuthFailure}, {403, Code::AuthFailure},
      {404, Code::NotAvailable}, {429, Code::RateLimited}, {408, Code::Timeout},
      {504, Code::Timeout},      {402, Code::General},     {409, Code::General},
      {302, Code::General},      {100, Code::General},     {0, Code::General},
      {-1, Code::General},       {500, Code::ServerError}, {501, Code::ServerError},
      {502, Code::ServerError},  {503, Code::ServerError}, {599, Code::ServerError},
  };
  for (const auto& c : cases) EXPECT_EQ(exitcodes::ForHTTPStatus(c.status), c.want) << c.status;
}

TEST(ExitCodes, MessageIsTheWrappedErrorAndCodeIsFoundInTheChain) {
  // The "%s" must come back untouched, which shows that the message is not used as a format
  // string.
  auto err = exitcodes::New(Code::NotAvailable, "100%s done");
  EXPECT_EQ(err.message(), "100%s done");
  auto wrapped = base::wrap(base::wrap(err, "listing"), "outer");
  // The code sits two wraps deep and still yields 9; an error that carries no code yields 1.
  EXPECT_EQ(exitcodes::exitStatusFor(wrapped), 9);
  EXPECT_EQ(exitcodes::exitStatusFor(base::newError("plain")), 1);

  auto cause = base::newError("boom");
  auto withCause = exitcodes::wrapf(Code::Unreachable, cause, "ctx: {}", cause.message());
  EXPECT_EQ(withCause.message(), "ctx: boom");
  EXPECT_EQ(exitcodes::exitStatusFor(withCause), 5);
}

TEST(Version, Parse) {
  struct Case {
    const char* text;
    std::optional<version::Semver> want;
  } cases[] = {
      {"3.1.2", version::Semver{3, 1, 2}},     {"v3.1.2", version::Semver{3, 1, 2}},
      {"3.1.2-beta.1", version::Semver{3, 1, 2}}, {"3.1.2+build5", version::Semver{3, 1, 2}},
      {"3.1", std::nullopt},                   {"3.1.2.4", std::nullopt},
      {"x.1.2", std::nullopt},                 {"", std::nullopt},
      {"vv3.1.2", std::nullopt},               {"3.1. 2", std::nullopt},
  };
  // Exactly three numeric parts are accepted, after at most one "v"; a "-" or "+" suffix is
  // dropped, so "3.1.2-beta.1" equals 3.1.2.
  for (const auto& c : cases) EXPECT_EQ(version::Parse(c.text), c.want) << c.text;
}

TEST(Version, LessThanComparesMajorMinorPatch) {
  const auto min = version::MinServer();
  // The major number decides first: 2.9.9 is below 3.0.0 despite its larger minor and patch.
  EXPECT_TRUE(version::LessThan({2, 9, 9}, min));
  EXPECT_FALSE(version::LessThan({3, 0, 0}, min));
  EXPECT_TRUE(version::LessThan({3, 0, 1}, {3, 1, 0}));
  EXPECT_FALSE(version::LessThan({4, 0, 0}, {3, 9, 9}));
}

}  // namespace
}  // namespace telvor
