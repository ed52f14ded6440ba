// The state of a database as a reader opening it sees it, for tests that
// compare what is on the disk before and after an operation.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "orvalo.h"
#include "support/db_contents.h"

namespace orv::test {

// What a reader opening the database at base sees (nothing, and a failure,
// when it does not open).
inline DbState state_on_disk(const std::string& base) {
    orvalo_t h = orvalo_abre_fichero(base.c_str(), ORVALO_LECTURA, FALSO);
    EXPECT_NE(h, nullptr) << base;
    if (h == nullptr) return {};
    DbState s = read_state(h);
    orvalo_cierra_fichero_sin_guardar(&h);
    return s;
}

}  // namespace orv::test
