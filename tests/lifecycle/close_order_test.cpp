// The order of a writer's close: its history file is written while the
// writer's zone is still held, so that a process that becomes the writer next
// always finds the history of the last one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvalo.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "support/db_contents.h"
#include "support/forwarding_env.h"
#include "support/test_db.h"

namespace {

using orv::plat::Env;
using orv::plat::File;
using orv::plat::OpenMode;

// The system Env; when the history file is renamed into place it asks, with a
// File of its own, whether the writer's zone of the index file is free.
class ProbingEnv final : public orv::test::ForwardingEnv {
public:
    std::string index_path;
    int probes = 0;
    bool zone_was_free = false;

    int rename(const std::string& a, const std::string& b) override {
        if (b.ends_with(".tra")) probe();
        return sys_->rename(a, b);
    }

    void probe() {
        ++probes;
        std::unique_ptr<File> f;
        ASSERT_EQ(sys_->open(index_path, OpenMode::kReadWrite, &f, nullptr), 0);
        if (f->lock(orv::plat::kWriterZone, 1, orv::plat::LockMode::kExclusive) == 0) {
            zone_was_free = true;
            f->unlock(orv::plat::kWriterZone, 1);
        }
    }
};

TEST(CloseOrder, TheHistoryIsWrittenBeforeTheWritersZoneIsReleased) {
    orv::test::TempDir dir;
    const std::string base = dir.file("db");
    orvalo_t h = orvalo_crea_fichero(base.c_str(), FALSO);
    ASSERT_NE(h, nullptr);
    orv::test::put(h, "a", "1");
    orvalo_cierra_fichero_sin_progreso(&h);

    ProbingEnv env;
    env.index_path = base + ".idx";
    Env::set_current(&env);
    uint32_t res = 99;
    h = orvalo_abre_escritor_exclusivo(base.c_str(), FALSO, &res);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(res, 0u);
    env.probe();
    EXPECT_FALSE(env.zone_was_free) << "the writer does not hold its zone";
    orvalo_activacion_inicial_de_transacciones(h, CIERTO);
    orvalo_inicio_transaccion(h, L"change", 0);
    orv::test::put(h, "b", "2");
    orvalo_fin_transaccion(h, 100, nullptr);
    orvalo_cierra_fichero_sin_progreso(&h);
    Env::set_current(nullptr);

    EXPECT_EQ(env.probes, 2) << "the history file was not written";
    EXPECT_FALSE(env.zone_was_free) << "another process could have become the writer";
}

}  // namespace
