#pragma once

#include <string>
#include <vector>

namespace velmora {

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
