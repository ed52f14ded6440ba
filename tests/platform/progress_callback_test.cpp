// Progress windows supplied by the host, the built-in ones, and callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvalo_platform.h"
#include "platform/callback.h"
#include "platform/progress.h"
#include "support/fatal.h"

namespace {

// Drives progress windows and a Callback and checks what comes back. A host window is a table of
// function pointers plus a context pointer; the context here is a Log, which the handlers cast
// back from void* and append a line of text to. Comparing the whole vector at the end therefore
// checks the arguments and the order of the calls together. The cancel flag runs the other way,
// from the test to the window.
struct Log {
    std::vector<std::string> calls;
    bool cancel = false;
};

extern "C" {
void on_open(void* c, const char* title, int special) {
    static_cast<Log*>(c)->calls.push_back("open " + std::string(title) + " " + std::to_string(special));
}
void on_close(void* c) { static_cast<Log*>(c)->calls.push_back("close"); }
void on_limit(void* c, uint64_t v) { static_cast<Log*>(c)->calls.push_back("limit " + std::to_string(v)); }
void on_value(void* c, uint64_t v) { static_cast<Log*>(c)->calls.push_back("value " + std::to_string(v)); }
void on_text(void* c, const char* t, int pos, orvalo_bool permanent) {
    static_cast<Log*>(c)->calls.push_back(std::string(permanent ? "text! " : "text ") + t + " @" +
                                          std::to_string(pos));
}
// Reads the flag afresh on each query and adds nothing to calls, so a test may ask repeatedly
// without disturbing the expected sequence.
orvalo_bool on_cancelled(void* c) { return static_cast<Log*>(c)->cancel ? CIERTO : FALSO; }
}

TEST(ProgressWindow, HostWindowReceivesEveryCallAndDecidesCancellation) {
    Log log;
    // The empty braces matter: a member that is not assigned below is then a null pointer and not
    // garbage.
    ProgressWindowOps ops{};
    ops.context = &log;
    ops.open = on_open;
    ops.close = on_close;
    ops.set_limit = on_limit;
    ops.set_value = on_value;
    ops.text = on_text;
    ops.cancelled = on_cancelled;  // show_bar left NULL: such calls are skipped
    ProgressWindow* w = ProgressWindow_create_host(&ops);
    ProgressWindow_open(w, "Saving database", 0);
    ProgressWindow_show_bar(w, CIERTO);
    ProgressWindow_set_limit(w, 9);
    ProgressWindow_set_value(w, 3);
    ProgressWindow_text(w, "Saving x", 1, CIERTO);
    EXPECT_FALSE(w->cancelled());
    log.cancel = true;
    EXPECT_TRUE(w->cancelled());
    ProgressWindow_close(w);
    ProgressWindow_destroy(&w);
    EXPECT_EQ(w, nullptr);
    // Nothing stands between open and limit although show_bar was called there, so a skipped call
    // must not end up in another handler.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open Saving database 0", "limit 9", "value 3",
                                                   "text! Saving x @1", "close"}));
}

TEST(ProgressWindow, BuiltInWindowsAreQuietWithoutTerminalAndNeverCancel) {
    // The tests run with stderr not a terminal: the console window is silent.
    ProgressWindow* console = ProgressWindow_create_console();
    ProgressWindow* silent = ProgressWindow_create_silent();
    for (ProgressWindow* w : {console, silent}) {
        ProgressWindow_open(w, "t", 1);
        ProgressWindow_set_limit(w, 0);  // a zero limit must not divide by zero
        ProgressWindow_show_bar(w, CIERTO);
        // The value lies above the limit of zero set before it, so the bar has to cope with both
        // at once.
        ProgressWindow_set_value(w, 5);
        EXPECT_FALSE(w->cancelled());
        ProgressWindow_close(w);
    }
    // The loop variable is only a copy. Destroying takes the address of the pointer, so it is done
    // on the original variables.
    ProgressWindow_destroy(&console);
    ProgressWindow_destroy(&silent);
    EXPECT_FATAL(ProgressWindow_create_host(nullptr), "(ops) != NULL");
}

extern "C" void add_to(void* argument, void* datum) {
    *static_cast<int*>(datum) += *static_cast<int*>(argument);
}

TEST(Callback, InvokesTheFunctionWithArgumentAndDatum) {
    int total = 1;
    Callback* cb = Callback_create(add_to, &total);
    int two = 2;
    Callback_invoke(cb, &two);
    orv::plat::invoke(*cb, &two);
    EXPECT_EQ(total, 5);
    Callback_destroy(&cb);
    EXPECT_EQ(cb, nullptr);
    EXPECT_FATAL(Callback_create(nullptr, nullptr), "(fn) != NULL");
}

}  // namespace
