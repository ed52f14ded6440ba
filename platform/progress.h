// Progress windows: what long operations show the user. The library holds a
// ProgressWindow* and calls these; the window is the console bar, silence, or
// the host's implementation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvalo_platform.h"

struct ProgressWindow {
    virtual ~ProgressWindow() = default;
    virtual void open(std::string_view title, int special) = 0;
    virtual void close() = 0;
    virtual void show_bar(bool visible) = 0;
    virtual void set_limit(uint64_t limit) = 0;
    virtual void set_value(uint64_t value) = 0;
    virtual void text(std::string_view text, int position, bool permanent) = 0;
    // Asked between the attempts of a wait; true ends the wait.
    virtual bool cancelled() = 0;
};

namespace orv::plat {

// A window that shows nothing and is never cancelled.
ProgressWindow& silent_progress();

// The window long operations use when the caller gave none: the console bar
// when stderr is a terminal, silent otherwise; a host may replace it.
ProgressWindow& default_progress();

}  // namespace orv::plat
