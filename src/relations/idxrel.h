// The relation record (idxrel) as library code makes, checks, copies and
// compares it. The C functions of include/idxrel.h are thin shells over these.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "include/idxrel.h"
#include "platform/data_buffer.h"

namespace orv::rel {

struct IdxrelDeleter {
    void operator()(idxrel* rel) const;
};
// An owned record: the deleter destroys the block, both arrays and the record.
using IdxrelPtr = std::unique_ptr<idxrel, IdxrelDeleter>;

// A record holding the block (which may be null) and the two lists.
IdxrelPtr make_record(plat::DataBufferPtr block, std::vector<std::string> padres,
                      std::vector<std::string> hijos);
// A record with two empty arrays and no block.
IdxrelPtr make_empty_record();
// Fatal internal error unless rel is a usable record: "(idxrel) != NULL",
// "(idxrel->padres) != NULL", "(idxrel->hijos) != NULL".
void check_record(const idxrel* rel);
// A deep copy of a checked record.
IdxrelPtr copy_record(const idxrel& rel);
// Destroys what a record owns and the record itself; nullptr is accepted.
void free_record(idxrel* rel);

// Whether two records are the same relations: equal when neither has a block,
// different when only one has, and otherwise equal when the parents and the
// children are the same strings in the same order, trailing blanks ignored.
bool records_equal(const idxrel& a, const idxrel& b);

}  // namespace orv::rel
