// The manual clock of the end-to-end tests: one step per game frame, each frame's time to the
// microsecond (a second of frames is a whole second). It drives the library's monotonic clock, an
// internal seam, so only unit tests use it; the network shim takes its time from source().
#ifndef BRIVANE_END_TO_END_CLOCK_H
#define BRIVANE_END_TO_END_CLOCK_H

#include "brivane_platform.h"
#include "end_to_end_game.h"

#include <math.h>
#include <stdint.h>

#include <functional>

namespace end_to_end {

struct FrameClock {
    static const int64_t kStart = 10 * 1000 * 1000;  // well after 0, so that timestamps are not 0
    int32_t frame = 0;

    FrameClock() { set(); }
    ~FrameClock() { brivane_platform_set_manual_clock(0, 0); }
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    int64_t now() const { return kStart + int64_t(llround(frame * 1e6 / kTickRate)); }
    void set() const { brivane_platform_set_manual_clock(1, now()); }
    void next() {
        ++frame;
        set();
    }
    std::function<uint64_t()> source() const {
        return [this] { return uint64_t(now()); };
    }
};

}  // namespace end_to_end

#endif
