/*
 * Holds a window close at most once: Idle moves to Asked (page shown) or Released. Asked moves to
 * Released through `finished` or `giveUp`.
 */
#include "core/CloseGrace.h"

namespace velmora {

CloseGrace::Step CloseGrace::requested(bool pageShown) {
    switch (state_) {
    case State::Idle:
        if (!pageShown) {
            state_ = State::Released;
            return Step::CloseNow;
        }
        state_ = State::Asked;
        return Step::AskPage;
    // Repeated close requests while the page is finishing are held, without asking the page again.
    case State::Asked:
        return Step::Wait;
    case State::Released:
        break;
    }
    return Step::CloseNow;
}

bool CloseGrace::finished() {
    if (state_ != State::Asked) return false;
    state_ = State::Released;
    return true;
}

}  // namespace velmora
