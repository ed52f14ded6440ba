// Work on whole databases: compaction and emptying, analysis and repair, and
// the copies of a database's files. The exported operations of orvalo.h and
// idxrepara.h are thin shells over these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "idxrepara.h"

struct orvalo_s;
struct ProgressWindow;

namespace orv::maint {

// A wide path as UTF-8; a null path or one that cannot be converted is a
// fatal internal error.
std::string utf8_path(const wchar_t* path);

// ---- Compaction (compaction.cpp) --------------------------------------------

// Writes the compact copy of the open database idx_origen to the base path
// destino: a new database, created with exclusive access, receives every
// key's data and relations in key order. Unless forced, a source without free
// blocks is compact already and nothing is made. False when no copy was made
// (compact already, or destino names the source itself). A destination that
// another handle has open is false with refused_is_false, otherwise the fatal
// internal error "(idx_destino) != NULL". The copy's index file is of
// version (4 or 5), or of the version the source writes with 0.
bool compact_copy(orvalo_s& idx_origen, const std::string& destino, bool forced,
                  bool refused_is_false, ProgressWindow& progreso, uint16_t version = 0);

// orvalo_compacta_base_datos: opens the source for reading (a missing or
// unopenable source is false), compacts it and closes it.
bool compact_database(const std::string& origen, const std::string& destino, bool forced,
                      ProgressWindow& progreso, uint16_t version = 0);

// Removes every key of a database open for writing and cuts both of its
// files to length 0, keeping the handle's lock.
void empty_database(orvalo_s& orvalo);

// ---- Copies of an open database's files (file_utils.cpp) -----------------

bool copy_with_other_name(orvalo_s& fichero, const std::string& nombreCopia);
bool copy_history(orvalo_s& fichero, uint32_t num);
bool copy_if_exists(const std::string& base, const std::string& copy);

// ---- Repair (repair.cpp) --------------------------------------------------

// What a repair reports.
struct RepairReport {
    std::vector<std::string> informe;
    std::vector<std::string> claves_sin_relaciones;
    std::vector<std::string> claves_eliminadas;
};

// Repairs the database at base; true when the recovered database replaced
// it. funcion_proceso is host code (called through diag::call_host).
bool analyse_and_repair(const std::string& base, RepairReport& report,
                        idxrepara_funcion_proceso funcion_proceso);

// idxrepara_elimina_relaciones_clave.
void remove_key_relations(orvalo_s& fichero, std::string_view clave);

}  // namespace orv::maint
