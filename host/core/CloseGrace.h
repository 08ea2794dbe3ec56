#pragma once

#include <chrono>

namespace velmora {

// The page's last moment before the window closes. A close that the page has
// not been told of yet is held while the page finishes what must not be lost
// (the player's final progress save); the page says when it is done, and a
// page that never answers holds the window no longer than the limit.
class CloseGrace {
public:
    enum class Step {
        CloseNow,  // let the close go on
        AskPage,   // hold it, tell the page, and arm the limit
        Wait,      // hold it: the page is already finishing
    };

    static constexpr std::chrono::milliseconds kLimit{900};

    // A close was asked for; `pageShown`: the UI's own page is loaded and can answer.
    Step requested(bool pageShown);
    // The page is done, or the limit passed: true when a held close should go on now.
    bool finished();
    // The page cannot answer any more (it was closed for us): closes go through.
    void giveUp() { state_ = State::Released; }
    bool waiting() const { return state_ == State::Asked; }

private:
    enum class State { Idle, Asked, Released };
    State state_ = State::Idle;
};

}  // namespace velmora
