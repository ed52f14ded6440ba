/*
 * Gives progress output three interchangeable forms behind one virtual interface: discarded, drawn
 * as a text bar on stderr, or passed to callbacks supplied by a host. C++ code borrows shared
 * static windows, while the C functions create separate heap windows that their caller owns and
 * ends with ProgressWindow_destroy. The remaining C functions check the window pointer, adapt C
 * strings and flags, and dispatch to the virtual method inside api_boundary. On the console
 * window, limit and value updates all meet in draw(), which prints nothing until show_bar(true).
 */
#include "platform/progress.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/diagnostics.h"

namespace orv::plat {
namespace {

class SilentWindow final : public ProgressWindow {
public:
    void open(std::string_view, int) override {}
    void close() override {}
    void show_bar(bool) override {}
    void set_limit(uint64_t) override {}
    void set_value(uint64_t) override {}
    void text(std::string_view, int, bool) override {}
    bool cancelled() override { return false; }
};

// A one-line bar on stderr, redrawn only when its percentage changes so that
// a loop over millions of keys costs nothing noticeable.
class ConsoleWindow final : public ProgressWindow {
public:
    void open(std::string_view title, int) override {
        title_ = std::string(title);
        limit_ = 0;
        value_ = 0;
        shown_percent_ = -1;
        bar_ = false;
        std::fprintf(stderr, "%s\n", title_.c_str());
    }
    void close() override { end_line(); }
    void show_bar(bool visible) override {
        if (!visible) end_line();
        bar_ = visible;
        // -1 matches no real percentage, so the next draw() prints even if the figure is
        // unchanged.
        shown_percent_ = -1;
        draw();
    }
    void set_limit(uint64_t limit) override {
        limit_ = limit;
        shown_percent_ = -1;
        draw();
    }
    void set_value(uint64_t value) override {
        value_ = value;
        draw();
    }
    void text(std::string_view text, int, bool permanent) override {
        // A bar leaves the cursor on its own line, so that line must be ended before text is
        // printed. The bar then returns only when its percentage changes or show_bar or set_limit
        // forces a redraw.
        end_line();
        // The precision bounds the read, because a string_view need not end in a zero byte.
        if (permanent) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        else std::fprintf(stderr, "  %.*s\n", static_cast<int>(text.size()), text.data());
    }
    bool cancelled() override { return false; }

private:
    void draw() {
        if (!bar_) return;
        // A zero limit counts as complete, which also avoids dividing by zero. Otherwise division
        // rounds down: value 150 of limit 600 gives 25, and 999 of 1000 gives 99.
        int percent = limit_ == 0 ? 100 : static_cast<int>((value_ * 100) / limit_);
        if (percent > 100) percent = 100;
        if (percent == shown_percent_) return;
        shown_percent_ = percent;
        char bar[41];
        // At 25 percent 10 of the 40 cells are filled; at 99 percent it is 39, so the bar is full
        // only at 100.
        int filled = percent * 40 / 100;
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
        bar[40] = 0;
        // The carriage return redraws over the previous bar. Cells and percentage have a fixed
        // width, so no old characters remain.
        std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
        std::fflush(stderr);
        line_open_ = true;
    }
    void end_line() {
        if (line_open_) std::fputc('\n', stderr);
        line_open_ = false;
    }

    std::string title_;
    uint64_t limit_ = 0, value_ = 0;
    int shown_percent_ = -1;
    // line_open_ is true while a bar stands on the current line without its newline; end_line()
    // uses it to avoid printing blank lines.
    bool bar_ = false, line_open_ = false;
};

// Forwards every call to the host's functions.
class HostWindow final : public ProgressWindow {
public:
    explicit HostWindow(const ProgressWindowOps& ops) : ops_(ops) {}
    void open(std::string_view title, int special) override {
        // The copy supplies the terminating zero a C callback expects. It dies when this method
        // returns, so a host that keeps the text must copy it.
        std::string t(title);
        if (ops_.open) diag::call_host(ops_.open, ops_.context, static_cast<const char*>(t.c_str()), special);
    }
    void close() override {
        if (ops_.close) diag::call_host(ops_.close, ops_.context);
    }
    void show_bar(bool visible) override {
        if (ops_.show_bar)
            diag::call_host(ops_.show_bar, ops_.context, static_cast<orvalo_bool>(visible ? CIERTO : FALSO));
    }
    void set_limit(uint64_t limit) override {
        if (ops_.set_limit) diag::call_host(ops_.set_limit, ops_.context, limit);
    }
    void set_value(uint64_t value) override {
        if (ops_.set_value) diag::call_host(ops_.set_value, ops_.context, value);
    }
    void text(std::string_view text, int position, bool permanent) override {
        std::string t(text);
        if (ops_.text)
            diag::call_host(ops_.text, ops_.context, static_cast<const char*>(t.c_str()), position,
                            static_cast<orvalo_bool>(permanent ? CIERTO : FALSO));
    }
    bool cancelled() override {
        // Without a callback the operation counts as not cancelled; with one, any nonzero result
        // cancels.
        return ops_.cancelled ? diag::call_host(ops_.cancelled, ops_.context) != 0 : false;
    }

private:
    // Held by value, so the caller's struct may go away after construction, but whatever context
    // refers to must stay usable for as long as callbacks are made.
    ProgressWindowOps ops_;
};

}  // namespace

ProgressWindow& silent_progress() {
    static SilentWindow window;
    return window;
}

// The terminal test runs on each call, but the console window is one static object, so its users
// share title, limit and bar state.
ProgressWindow& default_progress() {
    static ConsoleWindow console;
    if (isatty(2) == 1) return console;
    return silent_progress();
}

}  // namespace orv::plat

using orv::diag::api_boundary;

extern "C" {

ORVALO_API ProgressWindow* ProgressWindow_create_console(void) {
    return api_boundary([]() -> ProgressWindow* {
        // Descriptor 2 is stderr, the stream the console window writes to.
        if (isatty(2) == 1) return new orv::plat::ConsoleWindow();
        return new orv::plat::SilentWindow();
    });
}

ORVALO_API ProgressWindow* ProgressWindow_create_silent(void) {
    return api_boundary([]() -> ProgressWindow* { return new orv::plat::SilentWindow(); });
}

ORVALO_API ProgressWindow* ProgressWindow_create_host(const ProgressWindowOps* ops) {
    return api_boundary([&]() -> ProgressWindow* {
        ORV_CHECK_NN(ops);
        return new orv::plat::HostWindow(*ops);
    });
}

ORVALO_API void ProgressWindow_destroy(ProgressWindow** win) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        // Takes ownership first, so the caller's pointer is already null when the window is
        // deleted at the end of the lambda. A null *win deletes nothing.
        std::unique_ptr<ProgressWindow> owned(*win);
        *win = nullptr;
    });
}

ORVALO_API void ProgressWindow_open(ProgressWindow* win, const char* title, int special) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        // A null title becomes an empty string, since a string_view cannot be built from a null
        // pointer.
        win->open(title ? title : "", special);
    });
}

ORVALO_API void ProgressWindow_close(ProgressWindow* win) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        win->close();
    });
}

ORVALO_API void ProgressWindow_show_bar(ProgressWindow* win, orvalo_bool visible) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        win->show_bar(visible != 0);
    });
}

ORVALO_API void ProgressWindow_set_limit(ProgressWindow* win, uint64_t limit) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        win->set_limit(limit);
    });
}

ORVALO_API void ProgressWindow_set_value(ProgressWindow* win, uint64_t value) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        win->set_value(value);
    });
}

ORVALO_API void ProgressWindow_text(ProgressWindow* win, const char* text, int position,
                                    orvalo_bool permanent) {
    api_boundary([&] {
        ORV_CHECK_NN(win);
        win->text(text ? text : "", position, permanent != 0);
    });
}

}  // extern "C"
