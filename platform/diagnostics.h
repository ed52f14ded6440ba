// Fatal internal errors, guarded calls, warnings and the retry prompt.
//
// A failed check raises a FatalError carrying the failed expression's text,
// the source module and line, an optional extra text and the context texts
// pushed at that moment. Outside any guarded call the fatal handler runs at
// once (default: one line on stderr, then abort()). Inside a guarded call the
// error is thrown as a C++ exception and unwinds to the guard.
//
// Host code never sees an exception: every exported function runs its body
// through api_boundary(), and every call into host code goes through
// call_host(). A fatal error that reaches an exported function's boundary is
// carried with longjmp over the host's frames to the library frame that called
// the host (call_host or the public guard), which throws it on.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orv::diag {

struct FatalError {
    std::string expression;  // the failed expression, e.g. "(fichero) != NULL"
    std::string module;      // source file name
    int line = 0;
    std::string extra;                 // extra text or value, may be empty
    std::vector<std::string> context;  // context texts, outermost first
    std::string text;                  // the whole one-line report
};

// Raises a fatal internal error. Never returns.
[[noreturn]] void raise(const char* expression, const char* file, int line,
                        std::string_view extra = {});

// Context texts shown with diagnostics raised while the scope lives. The
// scopes of a thread form a list through the stack frames themselves, so the
// thread's state is one plain pointer: the closes run by exit hooks come after
// the thread's own destructors and must still find it usable.
class ContextScope {
public:
    explicit ContextScope(std::string text);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

    // The texts of the live scopes of this thread, outermost first.
    static std::vector<std::string> current();

private:
    std::string text_;
    ContextScope* outer_;
};

// A text for the interactive user (kind 0) or an internal warning shown as an
// error (kind 1), through the host's warning handler or stderr.
void user_warning(std::string_view text);
void internal_warning(std::string_view text);

// Asks whether to retry an operation that could not be done; attempt counts
// from 1. True repeats it.
bool retry_prompt(std::string_view text, uint32_t attempt);

// Called at the moment a fatal error is raised, before any unwinding or the
// handler: lets the handle registry mark the handles whose operation failed.
void set_on_fatal_hook(void (*hook)());

// Number of active guarded calls (internal and public).
int guard_depth();

namespace detail {
struct HostFrame {
    std::jmp_buf jump;
    std::optional<FatalError> pending;
    HostFrame* previous = nullptr;
    int saved_api_depth = 0;
};
HostFrame*& host_top();
int& guard_depth_ref();
// Exported-function boundaries entered since the innermost host frame.
int& api_depth_ref();
FatalError from_exception(const std::exception& e);
[[noreturn]] void run_fatal_handler(const FatalError& e);
// Whether a guard is active and no host frame stands between it and here
// (every call into host code made while a guard is active pushes one).
inline bool guard_above_without_host() { return host_top() == nullptr && guard_depth_ref() > 0; }
// Stores the error in the nearest host frame, or runs the fatal handler when
// there is none.
void park_error(FatalError&& e);
// Returns to the nearest host frame, whose call_host throws the parked error.
[[noreturn]] void jump_to_host_frame();
}  // namespace detail

class GuardDepth {
public:
    GuardDepth() { ++detail::guard_depth_ref(); }
    ~GuardDepth() { --detail::guard_depth_ref(); }
    GuardDepth(const GuardDepth&) = delete;
    GuardDepth& operator=(const GuardDepth&) = delete;
};

// Runs f(); true when it ran to its end, false (with the error's text in
// *error) when a fatal error ended it. Only library code may run inside.
template <class F>
bool guarded(F&& f, std::string* error = nullptr, FatalError* full = nullptr) {
    GuardDepth depth;
    try {
        f();
        return true;
    } catch (FatalError& e) {
        if (error) *error = e.text;
        if (full) *full = std::move(e);
        return false;
    }
}

// Calls host code fn(args...). A fatal error raised in a library call made by
// that host code comes back here and is thrown on.
template <class Fn, class... Args>
auto call_host(Fn fn, Args... args) -> decltype(fn(args...)) {
    using R = decltype(fn(args...));
    if (guard_depth() == 0) {
        // No guard: a fatal error ends the process at once, nothing unwinds;
        // only the boundary count must start afresh inside the host code.
        struct Restore {
            int saved;
            ~Restore() { detail::api_depth_ref() = saved; }
        } restore{detail::api_depth_ref()};
        detail::api_depth_ref() = 0;
        return fn(args...);
    }
    detail::HostFrame frame;
    frame.previous = detail::host_top();
    frame.saved_api_depth = detail::api_depth_ref();
    detail::host_top() = &frame;
    detail::api_depth_ref() = 0;
    if (setjmp(frame.jump) == 0) {
        if constexpr (std::is_void_v<R>) {
            fn(args...);
            detail::host_top() = frame.previous;
            detail::api_depth_ref() = frame.saved_api_depth;
            return;
        } else {
            R result = fn(args...);
            detail::host_top() = frame.previous;
            detail::api_depth_ref() = frame.saved_api_depth;
            return result;
        }
    }
    detail::host_top() = frame.previous;
    detail::api_depth_ref() = frame.saved_api_depth;
    FatalError e = std::move(*frame.pending);
    frame.pending.reset();
    throw e;
}

// The body of every exported function. Host code calls it, so no exception
// leaves it: a fatal error goes to the nearest host frame (see call_host), or
// to the fatal handler when there is none.
template <class F>
auto api_boundary(F&& body) -> decltype(body()) {
    using R = decltype(body());
    // Library code may call exported functions too: only the outermost
    // boundary since the last host frame hands the error over to that frame;
    // inner ones let it unwind to their library caller. Nothing with a
    // destructor may be alive in this frame when it longjmps.
    ++detail::api_depth_ref();
    try {
        if constexpr (std::is_void_v<R>) {
            body();
            --detail::api_depth_ref();
            return;
        } else {
            R result = body();
            --detail::api_depth_ref();
            return result;
        }
    } catch (FatalError& e) {
        // Unwind on in C++ when a library frame is the caller: another
        // boundary, or a guard with no host frame in between.
        if (--detail::api_depth_ref() > 0 || detail::guard_above_without_host()) throw;
        detail::park_error(std::move(e));
    } catch (const std::exception& e) {
        if (--detail::api_depth_ref() > 0) throw;
        if (detail::guard_above_without_host()) throw detail::from_exception(e);
        detail::park_error(detail::from_exception(e));
    }
    detail::jump_to_host_frame();
}

}  // namespace orv::diag

#define ORV_STR2(x) #x
// Checks a condition; a failure is a fatal internal error with its text.
#define ORV_CHECK(cond)                                             \
    do {                                                            \
        if (!(cond)) ::orv::diag::raise(#cond, __FILE__, __LINE__); \
    } while (0)
// The same, with an extra text (a key, a path, a value) in the report.
#define ORV_CHECK_MSG(cond, extra)                                           \
    do {                                                                     \
        if (!(cond)) ::orv::diag::raise(#cond, __FILE__, __LINE__, (extra)); \
    } while (0)
// A pointer that must be given: the report reads "(name) != NULL".
#define ORV_CHECK_NN(ptr)                                                                   \
    do {                                                                                    \
        if ((ptr) == nullptr) ::orv::diag::raise("(" #ptr ") != NULL", __FILE__, __LINE__); \
    } while (0)
// A check reported under a given expression text (where the report must read
// as the condition is known to users, whatever the code's own names are).
#define ORV_CHECK_AS(cond, text)                                     \
    do {                                                             \
        if (!(cond)) ::orv::diag::raise((text), __FILE__, __LINE__); \
    } while (0)
#define ORV_CHECK_AS_MSG(cond, text, extra)                                   \
    do {                                                                      \
        if (!(cond)) ::orv::diag::raise((text), __FILE__, __LINE__, (extra)); \
    } while (0)
// A case that must not happen, with a text saying what happened.
#define ORV_FAIL(text) ::orv::diag::raise("unexpected case", __FILE__, __LINE__, (text))
