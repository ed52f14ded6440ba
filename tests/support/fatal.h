// Asserting fatal internal errors without forking: the statement runs under a
// guarded call and the failed expression's text is compared.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/diagnostics.h"

namespace orv::test {

// Runs f under a guard; returns the failed expression's text, or "" when f
// ran to its end.
template <class F>
std::string fatal_expression(F&& f, std::string* full_text = nullptr) {
    diag::FatalError e;
    if (diag::guarded(std::forward<F>(f), nullptr, &e)) return "";
    if (full_text) *full_text = e.text;
    return e.expression.empty() ? "(empty expression)" : e.expression;
}

}  // namespace orv::test

// EXPECT_FATAL(statement, "expression text")
#define EXPECT_FATAL(stmt, expr_text) \
    EXPECT_EQ(::orv::test::fatal_expression([&] { stmt; }), std::string(expr_text))
#define EXPECT_NO_FATAL(stmt) EXPECT_EQ(::orv::test::fatal_expression([&] { stmt; }), std::string())
