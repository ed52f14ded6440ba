// The handle record, the names of a database's files and the registry of open
// handles with its exit hook.
#include "src/core/handle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "orvalo.h"
#include "src/core/file_names.h"
#include "src/core/registry.h"
#include "support/fatal.h"
#include "support/test_db.h"

namespace {

// Without a copy number the extension is used whole. With one, its first letter stays and two
// zero-padded digits replace the rest: copy 5 turns .idx into .i05 and .dat into .d05.
TEST(FileNames, DatabaseFilesAndNumberedCopies) {
    struct Case {
        uint32_t copy;
        const char* ext;
        const char* name;
    } cases[] = {
        {orv::kNoCopy, orv::kExtIndex, "/d/B.idx"},
        {orv::kNoCopy, orv::kExtData, "/d/B.dat"},
        {orv::kNoCopy, orv::kExtIndexBackup, "/d/B.id$"},
        {orv::kNoCopy, orv::kExtMarker, "/d/B.$$$"},
        {orv::kNoCopy, orv::kExtTransactions, "/d/B.tra"},
        {0, orv::kExtIndex, "/d/B.i00"},
        {5, orv::kExtIndex, "/d/B.i05"},
        {5, orv::kExtData, "/d/B.d05"},
        {99, orv::kExtIndex, "/d/B.i99"},
    };
    for (const Case& c : cases) EXPECT_EQ(orv::file_name("/d/B", c.ext, c.copy), c.name);
    // Two digits leave room for 0 to 99, so 100 must be a fatal error rather than a longer
    // extension.
    EXPECT_FATAL(orv::file_name("/d/B", orv::kExtIndex, 100), "indCopia <= 99");
}

TEST(Handle, NewHandleState) {
    orvalo_s h(orv::kNoCopy);
    EXPECT_EQ(orvalo_version(&h), 0);
    EXPECT_EQ(h.tamClave, 0xFFFF);
    EXPECT_EQ(orvalo_tipo_acceso(&h), ORVALO_NO_ACCESIBLE);
    EXPECT_EQ(orvalo_hay_cambios(&h), FALSO);
    EXPECT_EQ(orvalo_esta_bloqueado(&h), FALSO);
    EXPECT_EQ(orvalo_es_fichero_en_memoria(&h), FALSO);
    EXPECT_EQ(orvalo_es_fichero_en_servidor(&h), FALSO);
    EXPECT_EQ(orvalo_tiene_activada_escritura_simulada(&h), FALSO);
    EXPECT_EQ(orvalo_emplea_offsets_64_bits(&h), FALSO);
    EXPECT_TRUE(h.copia_seguridad);
    EXPECT_EQ(h.indCopia, orv::kNoCopy);
    // The setter returns the handle it was given, hence the comparison with &h.
    EXPECT_EQ(orvalo_set_realizar_copia_seguridad_antes_grabar(&h, FALSO), &h);
    EXPECT_FALSE(h.copia_seguridad);
}

TEST(Handle, PathsAndChecks) {
    orvalo_s h(orv::kNoCopy);
    // The wide and narrow paths are separate fields, filled by hand here because no database is
    // opened. The narrow one is UTF-8, where U+00E9 takes the two bytes C3 A9. Each getter returns
    // a string that the caller must destroy.
    h.nombreBase = L"/tmp/d\u00e9mo";
    h.base = "/tmp/d\xc3\xa9mo";
    char* narrow = orvalo_ruta_completa_sin_ext(&h);
    wchar_t* wide = orvalo_ruta_completa_sin_ext_u(&h);
    EXPECT_STREQ(narrow, "/tmp/d\xc3\xa9mo");
    EXPECT_STREQ(wide, L"/tmp/d\u00e9mo");
    Str_destroy(&narrow);
    WideStr_destroy(&wide);

    // 7 lies outside the accepted range 0 to 2, so the getter must stop with a fatal error instead
    // of handing the value on.
    h.tipo_acceso = 7;
    EXPECT_FATAL(orvalo_tipo_acceso(&h), "tipo_acceso >= 0 && tipo_acceso <= 2");
    EXPECT_FATAL(orvalo_hay_cambios(nullptr), "(fichero) != NULL");
}

extern "C" void count_event(void* arg, void* datum) {
    auto* aviso = static_cast<orvalo_aviso_t*>(arg);
    *static_cast<uint32_t*>(datum) = aviso->codigo + 100;
}

// Registering moves ownership to the handle and clears the caller's pointer, so cb is not
// destroyed here. A refused registration leaves the callback with the caller, which is why second
// is.
TEST(Handle, WarningsCallbackIsTakenOverOnce) {
    orvalo_s h(orv::kNoCopy);
    uint32_t seen = 0;
    Callback* cb = Callback_create(count_event, &seen);
    orvalo_registra_funcion_avisos(&h, &cb);
    EXPECT_EQ(cb, nullptr);
    Callback* second = Callback_create(count_event, &seen);
    EXPECT_FATAL(orvalo_registra_funcion_avisos(&h, &second), "fichero->callback_avisos == NULL");
    Callback_destroy(&second);
    Callback* none = nullptr;
    // The handle already has a callback at this point, yet the expected message is about the null
    // argument: that check has to come before the one for an earlier registration.
    EXPECT_FATAL(orvalo_registra_funcion_avisos(&h, &none), "(*callback) != NULL");
}

TEST(Registry, RegisterOnceAndUnregister) {
    orvalo_s a(orv::kNoCopy), b(orv::kNoCopy);
    orv::register_handle(&a);
    // The refused second registration must leave the first in place; a is still expected to be
    // registered further down.
    EXPECT_FATAL(orv::register_handle(&a), "ya_registrado == false");
    orv::register_handle(&b);
    EXPECT_TRUE(orv::is_registered(&a));
    // Both handles live on the stack, so they have to leave the registry before the test returns,
    // or it would keep pointers to dead objects.
    orv::unregister_handle(&a);
    orv::unregister_handle(&b);
    EXPECT_FALSE(orv::is_registered(&a));
    EXPECT_FATAL(orv::unregister_handle(&a), "it != s_ficheros_abiertos->end()");
}

// The exit hook: closes every registered handle, first registered first,
// and never saves one whose operation a fatal error cut short.
std::string g_order_file;

// Stands in for the real closer and appends the handle's base name to a file. A file is needed
// because the closer runs in the child process of a death test, whose memory the parent cannot
// see. Append mode keeps the names in the order of the calls.
void recording_closer(orvalo_s** h) {
    std::FILE* f = std::fopen(g_order_file.c_str(), "a");
    std::fprintf(f, "%s;", (*h)->base.c_str());
    std::fclose(f);
    orv::unregister_handle(*h);
    *h = nullptr;
}

// A file that cannot be opened reads as an empty string, so a closer that never ran shows up as a
// failed comparison.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Status 3 tells an exit made by the fatal handler from a normal exit with 0.
extern "C" void exit_now(const char*, void*) { std::exit(3); }

TEST(RegistryDeathTest, ExitClosesHandlesInRegistrationOrder) {
    // A folder of its own: the same test runs at the same time in other
    // builds and suites.
    orv::test::TempDir dir;
    // Set before the child starts, so that the closer there and the check here use the same path.
    g_order_file = dir.file("exit_order.txt");
    EXPECT_EXIT(
        {
            orv::set_exit_closer(recording_closer);
            auto* first = new orvalo_s(orv::kNoCopy);
            auto* second = new orvalo_s(orv::kNoCopy);
            first->base = "first";
            second->base = "second";
            orv::register_handle(first);
            orv::register_handle(second);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Read in the parent once the child has ended; the exit hook has finished writing by then.
    EXPECT_EQ(read_all(g_order_file), "first;second;");
}

TEST(RegistryDeathTest, HandleInterruptedByFatalErrorIsNotSavedAtExit) {
    orv::test::TempDir dir;
    g_order_file = dir.file("exit_interrupted.txt");
    // A new handle has no changes, so the ORV_CHECK on busy fails, the fatal handler calls exit,
    // and the exit hook runs while the operation on busy is still under way.
    EXPECT_EXIT(
        {
            orv::set_exit_closer(recording_closer);
            auto* busy = new orvalo_s(orv::kNoCopy);
            auto* idle = new orvalo_s(orv::kNoCopy);
            busy->base = "busy";
            idle->base = "idle";
            orv::register_handle(busy);
            orv::register_handle(idle);
            // The host's handler ends the process with exit() in the middle
            // of an operation on `busy`.
            Diagnostics_set_fatal_handler(exit_now, nullptr);
            orvalo_set_realizar_copia_seguridad_antes_grabar(busy, FALSO);
            ORV_HANDLE_API(busy, [&] { ORV_CHECK(busy->hay_cambios); });
        },
        ::testing::ExitedWithCode(3), "");
    // busy was registered first and would lead the list if it were closed; its absence shows that
    // it was skipped, while idle was still closed normally.
    EXPECT_EQ(read_all(g_order_file), "idle;");
}

}  // namespace
