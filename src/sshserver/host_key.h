#pragma once
// The server's host key file: read when it exists, otherwise generated as Ed25519, written there
// (the directory created as needed) and made readable by the owner only.

#include <string>

#include "base/error.h"

namespace telvor::sshserver {

// Makes sure a private key is at `path`. An existing file is left as it is; whether it holds a
// usable key is found out when the server loads it.
base::Status ensureHostKey(const std::string& path);

}  // namespace telvor::sshserver
