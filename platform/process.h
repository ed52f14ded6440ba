// Process-wide services: exit hooks, the test-mode flag and environment flags.
#pragma once

#include <string>

namespace orv::plat {

// Runs fn(arg) at normal process exit (exit() or a return from main), in the
// order of registration.
void register_exit_hook(void (*fn)(void*), void* arg);

// Whether the environment marks a test run (ENPRUEBA is defined).
bool test_mode();

// Whether an environment variable is defined (its value is not looked at).
bool env_flag(const char* name);

// The value of an environment variable, or "" when it is not set.
std::string env_value(const char* name);

}  // namespace orv::plat
