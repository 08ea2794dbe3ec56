#pragma once

#include "core/Result.h"

namespace velmora::platform {

// Keeps the screen from blanking or locking while the page plays a video.
class IdleInhibitor {
public:
    virtual ~IdleInhibitor() = default;
    // On: hold one inhibition (asking again while held changes nothing).
    // Off: release it. Released in any case when the object goes away.
    virtual Status keepAwake(bool on) = 0;
};

}  // namespace velmora::platform
