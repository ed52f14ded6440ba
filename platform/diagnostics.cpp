#include "platform/diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvalo_platform.h"

namespace orv::diag {
namespace {

// The library is used from one thread at a time; thread_local keeps two
// threads that each use their own handles from mixing their guards.
thread_local ContextScope* t_context = nullptr;
thread_local detail::HostFrame* t_host_top = nullptr;
thread_local int t_guard_depth = 0;
thread_local int t_api_depth = 0;

orvalo_fatal_handler g_fatal_handler = nullptr;
void* g_fatal_datum = nullptr;
orvalo_warning_handler g_warning_handler = nullptr;
void* g_warning_datum = nullptr;
orvalo_retry_prompt g_retry_prompt = nullptr;
void* g_retry_datum = nullptr;
void (*g_on_fatal)() = nullptr;

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

FatalError make_error(std::string expression, const char* file, int line, std::string_view extra) {
    FatalError e;
    e.expression = std::move(expression);
    e.module = base_name(file);
    e.line = line;
    e.extra = std::string(extra);
    e.context = ContextScope::current();
    e.text = "orvalo: fatal internal error: " + e.expression;
    if (!e.extra.empty()) e.text += " [" + e.extra + "]";
    e.text += " at " + e.module + ":" + std::to_string(line);
    for (const auto& c : e.context) e.text += " (in " + c + ")";
    // One line: a newline inside a key or a path must not split the report.
    for (char& ch : e.text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return e;
}

bool stdin_and_stderr_are_terminals() { return isatty(0) == 1 && isatty(2) == 1; }

// How often the default prompt answers "retry" when nobody can be asked.
// With the lock retries of a save (about one second per attempt) this bounds
// a save that waits for another process's lock to roughly half a minute.
constexpr uint32_t kUnattendedRetries = 30;
// A person at a terminal is asked at most this often.
constexpr uint32_t kInteractiveRetries = 100;

bool default_retry_prompt(std::string_view text, uint32_t attempt) {
    if (!stdin_and_stderr_are_terminals()) return attempt <= kUnattendedRetries;
    if (attempt > kInteractiveRetries) return false;
    std::fprintf(stderr, "orvalo: %.*s. Retry? [Y/n] ", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    char answer[16] = {0};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
    return answer[0] != 'n' && answer[0] != 'N';
}

}  // namespace

namespace detail {

HostFrame*& host_top() { return t_host_top; }
int& guard_depth_ref() { return t_guard_depth; }
int& api_depth_ref() { return t_api_depth; }

FatalError from_exception(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return make_error("memory could be allocated", "diagnostics.cpp", __LINE__, e.what());
    return make_error("no unexpected exception", "diagnostics.cpp", __LINE__, e.what());
}

void run_fatal_handler(const FatalError& e) {
    if (g_fatal_handler != nullptr) g_fatal_handler(e.text.c_str(), g_fatal_datum);
    std::fprintf(stderr, "%s\n", e.text.c_str());
    std::fflush(stderr);
    std::abort();
}

void park_error(FatalError&& e) {
    if (t_host_top == nullptr) run_fatal_handler(e);
    t_host_top->pending.emplace(std::move(e));
}

void jump_to_host_frame() { std::longjmp(t_host_top->jump, 1); }

}  // namespace detail

void raise(const char* expression, const char* file, int line, std::string_view extra) {
    FatalError e = make_error(expression, file, line, extra);
    if (g_on_fatal != nullptr) g_on_fatal();
    if (t_guard_depth > 0) throw e;
    detail::run_fatal_handler(e);
}

ContextScope::ContextScope(std::string text) : text_(std::move(text)), outer_(t_context) {
    t_context = this;
}
ContextScope::~ContextScope() { t_context = outer_; }

std::vector<std::string> ContextScope::current() {
    std::vector<std::string> texts;
    for (const ContextScope* s = t_context; s != nullptr; s = s->outer_) texts.push_back(s->text_);
    return {texts.rbegin(), texts.rend()};
}

static void emit_warning(int kind, std::string_view text) {
    std::string line(text);
    if (g_warning_handler != nullptr) {
        call_host(g_warning_handler, kind, static_cast<const char*>(line.c_str()), g_warning_datum);
        return;
    }
    std::fprintf(stderr, "orvalo: %s%s\n", kind == 0 ? "" : "error: ", line.c_str());
}

void user_warning(std::string_view text) { emit_warning(0, text); }
void internal_warning(std::string_view text) { emit_warning(1, text); }

bool retry_prompt(std::string_view text, uint32_t attempt) {
    if (g_retry_prompt != nullptr) {
        std::string line(text);
        return call_host(g_retry_prompt, static_cast<const char*>(line.c_str()), attempt,
                         g_retry_datum) != 0;
    }
    return default_retry_prompt(text, attempt);
}

void set_on_fatal_hook(void (*hook)()) { g_on_fatal = hook; }
int guard_depth() { return t_guard_depth; }

}  // namespace orv::diag

using namespace orv::diag;

extern "C" {

ORVALO_API void Diagnostics_set_fatal_handler(orvalo_fatal_handler handler, void* datum) {
    g_fatal_handler = handler;
    g_fatal_datum = datum;
}

ORVALO_API void Diagnostics_set_warning_handler(orvalo_warning_handler handler, void* datum) {
    g_warning_handler = handler;
    g_warning_datum = datum;
}

ORVALO_API void Diagnostics_set_retry_prompt(orvalo_retry_prompt prompt, void* datum) {
    g_retry_prompt = prompt;
    g_retry_datum = datum;
}

// The public guard is itself a host frame: the guarded function is host code,
// so an error raised in a library call it makes is parked here by that call's
// boundary and comes back through longjmp.
ORVALO_API orvalo_bool Diagnostics_guarded_call(orvalo_guarded_fn fn, void* argument,
                                                char** error_text_opt) {
    if (error_text_opt != nullptr) *error_text_opt = nullptr;
    if (fn == nullptr) {
        return api_boundary([&]() -> orvalo_bool {
            ORV_CHECK_NN(fn);
            return FALSO;
        });
    }
    std::string error;
    bool ok = guarded([&] { call_host(fn, argument); }, &error);
    if (!ok && error_text_opt != nullptr) *error_text_opt = Str_copy(error.c_str());
    return ok ? CIERTO : FALSO;
}

}  // extern "C"
