#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Result.h"

namespace velmora::platform {

// One desktop notification about a title.
struct Notice {
    std::string id;  // a notice with the id of an earlier one replaces it
    std::string title;
    std::string body;  // may be empty
    std::int64_t animeId = 0;  // the title its press opens; 0: the library
};

// The desktop's notifications. Pressing a notice hands its title to `onOpen`
// on the main thread.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual Status show(const Notice& notice) = 0;
    virtual void onOpen(std::function<void(std::int64_t animeId)> handler) = 0;
};

}  // namespace velmora::platform
