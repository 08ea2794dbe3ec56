#pragma once

#include <string>
#include <vector>

namespace velmora {

// Distinct sample episodes in the media folder: episode n plays stream ((n - 1) % kSampleStreams) + 1.
constexpr int kSampleStreams = 4;

struct SampleUser {
  std::string id;
  std::string username;
  std::string email;
  int level;
};

// demo, friend1..friend12, aoi, haru, yuki, ren, mio, sora, kaito, nobody — all with the demo password.
const std::vector<SampleUser>& sampleUsers();
const std::string& sampleUserId(const std::string& username);

}  // namespace velmora
