#pragma once

#include <string>

namespace velmora {

// Generates the sample media into dir (skipped when dir already holds it).
// Returns a process exit code: 0 on success.
int makeMedia(const std::string& dir);

}  // namespace velmora
