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

// The sample translation title of the team that the secondary source serves:
// the identifier with each "."-separated piece capitalised ("alt.velmora.app"
// gives "Alt.Velmora.App"), so it equals the identifier in lower case only.
std::string secondaryTeamTitle(const std::string& identifier);

// demo, friend1..friend12, aoi, haru, yuki, ren, mio, sora, kaito, nobody — all with the demo password.
const std::vector<SampleUser>& sampleUsers();
const std::string& sampleUserId(const std::string& username);

}  // namespace velmora
