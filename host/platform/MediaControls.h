#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmora::platform {

// What the desktop's media controls (media panels, media keys, headsets) show.
struct MediaState {
    bool playing = false;  // playing, else paused
    std::string title;     // "{title} — {n} серия"
    std::string artist;    // the translation; may be empty
    std::string album;     // the title's name; may be empty
    std::string artUrl;    // the poster (http or https); may be empty
    std::int64_t lengthUs = 0;    // 0: not known yet
    std::int64_t positionUs = 0;  // where the video was when the state was sent
    double rate = 1.0;
    bool canGoNext = false;
    bool canGoPrevious = false;
    bool canSeek = false;
    bool seeked = false;  // the position jumped (a seek), not just moved on
};

// A request from the desktop.
struct MediaRequest {
    enum class Kind { Play, Pause, PlayPause, Stop, Next, Previous, Seek, SetPosition, Raise };
    Kind kind;
    std::int64_t us = 0;  // Seek: the offset; SetPosition: the position (microseconds)
};

// The app's player as the desktop sees it. `update` publishes what plays,
// `clear` takes the player away once nothing plays. Requests reach `onRequest`
// on the main thread. Without a desktop bus both do nothing.
class MediaControls {
public:
    virtual ~MediaControls() = default;
    virtual void update(const MediaState& state) = 0;
    virtual void clear() = 0;
    virtual void onRequest(std::function<void(const MediaRequest&)> handler) = 0;
};

}  // namespace velmora::platform
