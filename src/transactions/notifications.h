// Change notifications (idxnotif): one per key, saying what a transaction did
// to the key as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "idxnotif.h"
#include "src/transactions/transaction.h"

struct SortedPointerArray;

namespace orv::notif {

struct NotifDeleter {
    void operator()(idxnotif* n) const;
};
using NotifPtr = std::unique_ptr<idxnotif, NotifDeleter>;
struct SetDeleter {
    void operator()(SortedPointerArray* set) const;
};
using SetPtr = std::unique_ptr<SortedPointerArray, SetDeleter>;

void free_notification(idxnotif* n);
// Fatal internal error unless n is a notification: "(idxnotif) != NULL",
// "(idxnotif->clave) != NULL", a known type.
void check_notification(const idxnotif* n);
NotifPtr make_notification(std::string_view key, int32_t tipo);

// A new, empty set ordered by key, owning its items.
SetPtr make_set();
// The set of a transaction: its records walked in order, one notification
// per key named as a record's clave.
SetPtr build_set(const idxtrans& t);

// The notification type a record kind gives a key without one yet, and the
// type of a key that has type t when a record of that kind follows.
int32_t first_type(int32_t kind);
int32_t combine(int32_t t, int32_t kind);

}  // namespace orv::notif
