#pragma once
// What the serve command's sessions use: the client's environment and the token check shared
// with the sign-in screen.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sshserver/session.h"

namespace telvor::api {
class Transport;
}

namespace telvor::cmd {

// The value of environment variable `name` as the SSH client sent it, or empty text.
std::string sessionEnv(const sshserver::Session& session, std::string_view name);

// Checks a personal access token against the server at `serverURL`: none when it is accepted,
// else an exit error "PAT validation failed: ..." (or a plain error for an over-long token, which
// is refused without a request). The check runs on `transport` when one is given.
std::optional<base::Error> validateAPIKey(const std::string& serverURL, const std::string& key,
                                          std::shared_ptr<api::Transport> transport = nullptr);

}  // namespace telvor::cmd
