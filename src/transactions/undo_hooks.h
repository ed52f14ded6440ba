// Where the data and relation operations meet the undo history. Each change
// that can be undone calls one of these before it changes anything.
#pragma once

#include <string_view>

struct orvalo_s;
struct DataBuffer;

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

}  // namespace orv::undo
