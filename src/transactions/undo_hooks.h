// Where the data and relation operations meet the undo history. Each change
// that can be undone calls one of these before it changes anything.
#pragma once

#include <string_view>

struct orvalo_s;
struct DataBuffer;
struct StringArray;

namespace orv::undo {

// Whether changes of this handle are being recorded (it has a transaction
// state with recording on).
bool recording(const orvalo_s& fichero);

// Records that key is about to be created (its undo deletes it).
void record_create_key(orvalo_s& fichero, std::string_view key);
// Records the data a key holds before it is rewritten (kind "modify") or
// deleted (kind "delete"); takes over old_data.
void record_modify_data(orvalo_s& fichero, std::string_view key, DataBuffer* old_data);
void record_delete_key(orvalo_s& fichero, std::string_view key, DataBuffer* old_data);
// Records that principal and secondary are about to be related (its undo
// unrelates them) or unrelated (its undo relates them again). An unrelate is
// recorded only when principal lists secondary as a child before the change
// (read from the stored relations): otherwise there is nothing to put back.
void record_relate(orvalo_s& fichero, std::string_view principal, std::string_view secondary);
void record_unrelate(orvalo_s& fichero, std::string_view principal, std::string_view secondary);
// Records the children key has before they are replaced or removed; takes
// over children_before.
void record_children(orvalo_s& fichero, std::string_view key, StringArray* children_before);

}  // namespace orv::undo
