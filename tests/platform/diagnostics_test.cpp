// Fatal errors: the report, the guard, the way back over host frames, and the
// default handler.
#include "platform/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "orvalo_platform.h"
#include "support/fatal.h"

namespace {

// Stands for an exported function of the library.
extern "C" int exported_check(int value) {
    return orv::diag::api_boundary([&] {
        ORV_CHECK(value > 0);
        return value;
    });
}

// An exported function whose library code calls another exported function.
extern "C" int exported_nested(int value) {
    return orv::diag::api_boundary([&] {
        std::string owned(100, 'x');  // unwound, not leaked (the sanitizer build shows it)
        return exported_check(value) + static_cast<int>(owned.size());
    });
}

// Host code: a C callback that calls the library, which fails.
int g_host_reached_end = 0;
extern "C" void host_callback(void* arg) {
    exported_nested(*static_cast<int*>(arg));
    g_host_reached_end = 1;  // never reached when the call above fails
}

TEST(Diagnostics, ReportCarriesExpressionModuleLineAndContext) {
    std::string text;
    std::string expr = orv::test::fatal_expression(
        [] {
            orv::diag::ContextScope outer("orvalo-i_abre_fichero: /tmp/x, 1");
            ORV_CHECK_MSG(1 + 1 == 3, "key 'K'");
        },
        &text);
    EXPECT_EQ(expr, "1 + 1 == 3");
    EXPECT_NE(text.find("[key 'K']"), std::string::npos) << text;
    EXPECT_NE(text.find("diagnostics_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("(in orvalo-i_abre_fichero: /tmp/x, 1)"), std::string::npos) << text;
    // The context scope was popped by the unwinding.
    std::string after;
    orv::test::fatal_expression([] { ORV_CHECK(false); }, &after);
    EXPECT_EQ(after.find("orvalo-i_abre_fichero"), std::string::npos) << after;
}

TEST(Diagnostics, NullCheckReadsAsPointerComparison) {
    const char* clave = nullptr;
    EXPECT_FATAL(ORV_CHECK_NN(clave), "(clave) != NULL");
    EXPECT_FATAL(ORV_CHECK_AS(clave != nullptr, "existe_clave == CIERTO"), "existe_clave == CIERTO");
}

TEST(Diagnostics, InternalGuardSeesErrorThroughNestedExportedFunctions) {
    EXPECT_FATAL(exported_nested(0), "value > 0");
    EXPECT_NO_FATAL(EXPECT_EQ(exported_nested(5), 105));
}

TEST(Diagnostics, ErrorInsideHostCallbackReturnsToLibraryFrameOverHostFrames) {
    int arg = 0;
    g_host_reached_end = 0;
    EXPECT_FATAL(orv::diag::call_host(host_callback, static_cast<void*>(&arg)), "value > 0");
    EXPECT_EQ(g_host_reached_end, 0);
    // The machinery is clean afterwards: a successful callback runs to its end.
    arg = 1;
    EXPECT_NO_FATAL(orv::diag::call_host(host_callback, static_cast<void*>(&arg)));
    EXPECT_EQ(g_host_reached_end, 1);
}

TEST(Diagnostics, PublicGuardReportsTextAndNests) {
    int arg = 0;
    char* text = nullptr;
    g_host_reached_end = 0;
    EXPECT_EQ(Diagnostics_guarded_call(host_callback, &arg, &text), FALSO);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "value > 0"), nullptr) << text;
    Str_destroy(&text);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(g_host_reached_end, 0);

    // A public guard inside an internal guard: the inner one catches.
    bool inner_failed = false;
    EXPECT_NO_FATAL(inner_failed = Diagnostics_guarded_call(host_callback, &arg, nullptr) == FALSO);
    EXPECT_TRUE(inner_failed);

    arg = 3;
    EXPECT_EQ(Diagnostics_guarded_call(host_callback, &arg, &text), CIERTO);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(orv::diag::guard_depth(), 0);
}

TEST(Diagnostics, StandardExceptionsBecomeFatalErrors) {
    auto throws = [] {
        return orv::diag::api_boundary([]() -> int { throw std::bad_alloc(); });
    };
    EXPECT_FATAL(throws(), "memory could be allocated");
}

TEST(DiagnosticsDeathTest, DefaultHandlerPrintsOneLineAndAborts) {
    EXPECT_DEATH(exported_check(-1),
                 "orvalo: fatal internal error: value > 0 at diagnostics_test.cpp:[0-9]+");
}

extern "C" void exiting_handler(const char* text, void*) {
    std::fprintf(stderr, "handler saw: %s\n", text);
    std::exit(7);
}

TEST(DiagnosticsDeathTest, HostHandlerRunsInsteadOfAbort) {
    EXPECT_EXIT(
        {
            Diagnostics_set_fatal_handler(exiting_handler, nullptr);
            exported_check(0);
        },
        ::testing::ExitedWithCode(7), "handler saw: orvalo: fatal internal error: value > 0");
}

struct Warned {
    int kind = -1;
    std::string text;
};

extern "C" void record_warning(int kind, const char* text, void* datum) {
    auto* w = static_cast<Warned*>(datum);
    w->kind = kind;
    w->text = text;
}

extern "C" orvalo_bool retry_twice(const char* text, uint32_t attempt, void* datum) {
    *static_cast<std::string*>(datum) += std::string(text) + "#" + std::to_string(attempt) + ";";
    return attempt < 2 ? CIERTO : FALSO;
}

TEST(Diagnostics, WarningsAndRetryPromptGoToTheHost) {
    Warned w;
    Diagnostics_set_warning_handler(record_warning, &w);
    orv::diag::user_warning("No se puede bloquear para leer");
    EXPECT_EQ(w.kind, 0);
    EXPECT_EQ(w.text, "No se puede bloquear para leer");
    orv::diag::internal_warning("boom");
    EXPECT_EQ(w.kind, 1);
    Diagnostics_set_warning_handler(nullptr, nullptr);

    std::string asked;
    Diagnostics_set_retry_prompt(retry_twice, &asked);
    uint32_t attempt = 1;
    while (orv::diag::retry_prompt("not saved", attempt)) ++attempt;
    EXPECT_EQ(attempt, 2u);
    EXPECT_EQ(asked, "not saved#1;not saved#2;");
    Diagnostics_set_retry_prompt(nullptr, nullptr);
}

TEST(Diagnostics, DefaultRetryPromptWithoutTerminalGivesUpSoon) {
    // The tests run without a terminal on stdin: the default must not ask
    // and must not retry forever.
    uint32_t attempt = 1;
    while (orv::diag::retry_prompt("not saved", attempt) && attempt < 1000) ++attempt;
    EXPECT_LT(attempt, 1000u);
}

}  // namespace
