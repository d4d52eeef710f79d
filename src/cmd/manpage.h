#pragma once
// The manual page (roff, section 1) generated from the description of the command tree; the
// build writes it with the hidden "manpage" command, so the page documents exactly the commands
// and flags the parser accepts.

#include <string>

#include "cmd/command_doc.h"

namespace telvor::cmd {

// `version` is the client version text shown in the page's footer ("telvor-cli/0.1.1").
std::string manPage(const CommandDoc& root, const std::string& version);

}  // namespace telvor::cmd
