#include "platform/process.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace orv::plat {
namespace {

std::vector<std::pair<void (*)(void*), void*>>& hooks() {
    // Never destroyed: the hooks run from atexit, after static destructors of
    // later-initialised objects may already have run.
    static auto* list = new std::vector<std::pair<void (*)(void*), void*>>();
    return *list;
}

void run_hooks() {
    // A hook may register another; take them one at a time from the front.
    auto& list = hooks();
    for (size_t i = 0; i < list.size(); ++i) list[i].first(list[i].second);
    list.clear();
}

}  // namespace

void register_exit_hook(void (*fn)(void*), void* arg) {
    static bool installed = false;
    if (!installed) {
        std::atexit(run_hooks);
        installed = true;
    }
    hooks().emplace_back(fn, arg);
}

bool env_flag(const char* name) { return std::getenv(name) != nullptr; }

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool test_mode() { return env_flag("ENPRUEBA"); }

}  // namespace orv::plat
