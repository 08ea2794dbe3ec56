#pragma once

#include <chrono>

namespace velmora {

// A page process that has stopped answering is ended, so that the page loads
// again (the window's own restart after a crash) rather than leaving a frozen
// window behind: WebKit's media pipeline can deadlock the page's process while
// a stream starts, and nothing would ever bring the window back. While the
// page is shown it is asked a trivial question now and then; a question left
// unanswered for the whole grace ends the process.
class HangWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How often the watch looks (and asks, when no question is open).
    static constexpr std::chrono::seconds kInterval{5};
    // Long enough for any honest stall of a busy page on a loaded machine.
    static constexpr std::chrono::seconds kGrace{15};

    enum class Step {
        Nothing,  // a question is open, still within the grace
        Ask,      // ask the page; its answer carries ticket()
        End,      // the page has not answered for the grace: end its process
    };

    Step tick(Clock::time_point now);
    // The page answered the question asked with `ticket` (answers to older
    // questions, or from an ended process, change nothing).
    void answered(unsigned ticket);
    // A new page process, or the page is not shown: no question is open.
    void reset();
    unsigned ticket() const { return ticket_; }

private:
    bool open_ = false;
    Clock::time_point askedAt_{};
    unsigned ticket_ = 0;
};

}  // namespace velmora
