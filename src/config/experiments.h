#pragma once
// The list of experimental features with their current state.

#include <string>
#include <vector>

#include "config/config.h"

namespace telvor::config {

struct Experiment {
  std::string Name;
  std::string Flag;
  std::string EnvVar;
  std::string ConfigKey;
  bool Enabled = false;
  std::string Description;
};

std::vector<Experiment> Experiments(const Features& features);

// The rendered listing, without a final newline.
std::string ExperimentsText(const Features& features);

}  // namespace telvor::config
