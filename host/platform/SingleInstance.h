#pragma once

#include <functional>

#include "core/Handover.h"

namespace velmora::platform {

// The single-instance marker. The first launch holds it; a later launch hands its
// working folder and command line to the holder and ends.
class SingleInstance {
public:
    enum class Role { Primary, Secondary };
    virtual ~SingleInstance() = default;
    // Takes the marker, or hands `mine` over to the instance holding it.
    // Throws std::runtime_error when neither is possible.
    virtual Role acquire(const Handover& mine) = 0;
    // Primary only: hand-overs arrive on the main loop's thread.
    virtual void listen(std::function<void(Handover)> onHandover) = 0;
    // Primary only: lets go of the marker before the process ends, so that a
    // process started now (the updated application) becomes the first instance.
    virtual void release() = 0;
};

}  // namespace velmora::platform
