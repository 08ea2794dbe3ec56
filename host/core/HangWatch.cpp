#include "core/HangWatch.h"

namespace velmora {

HangWatch::Step HangWatch::tick(Clock::time_point now) {
    if (!open_) {
        open_ = true;
        askedAt_ = now;
        ++ticket_;
        return Step::Ask;
    }
    if (now - askedAt_ < kGrace) return Step::Nothing;
    reset();
    return Step::End;
}

void HangWatch::answered(unsigned ticket) {
    if (ticket == ticket_) open_ = false;
}

void HangWatch::reset() {
    open_ = false;
    ++ticket_;  // an answer still on its way belongs to what came before
}

}  // namespace velmora
