/*
 * Builds the stream record, testing descriptors 0 and 1 for a terminal.
 */
#include "iostreams/iostreams.h"

#include "platform/platform.h"

namespace telvor::iostreams {

IOStreams System() {
  IOStreams streams;
  streams.IsStdinTTY = platform::isTerminal(0);
  streams.IsStdoutTTY = platform::isTerminal(1);
  return streams;
}

}  // namespace telvor::iostreams
