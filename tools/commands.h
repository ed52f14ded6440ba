// The subcommands of the orvalo tool. Each reads its arguments from Args,
// writes its result to out (facts as text, or as JSON with Args::json) and
// throws Failure or orvalo::Error when it cannot do its job.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace orvalo_tool {

struct Args {
    bool json = false;
    bool force = false;
    bool skip_damaged = false;  // dump: go on past keys that cannot be read
    std::string db;
    std::string other;  // a second base path: NEWDB, DST
    std::string key;
    std::string key2;  // CHILD of relate / unrelate
    std::string file;  // FILE of put / load, -o of get
    std::string prefix;
    uint32_t number = 0;
    uint16_t format = 0;  // --format of create and compact: 4 or 5; 0 when not given
};

int cmd_create(const Args& a, std::ostream& out);
int cmd_info(const Args& a, std::ostream& out);
int cmd_keys(const Args& a, std::ostream& out);
int cmd_get(const Args& a, std::ostream& out);
int cmd_put(const Args& a, std::ostream& out);
int cmd_del(const Args& a, std::ostream& out);
int cmd_relate(const Args& a, std::ostream& out);
int cmd_unrelate(const Args& a, std::ostream& out);
int cmd_children(const Args& a, std::ostream& out);
int cmd_parents(const Args& a, std::ostream& out);
int cmd_tree(const Args& a, std::ostream& out);
int cmd_graph(const Args& a, std::ostream& out);
int cmd_check(const Args& a, std::ostream& out);
int cmd_dump(const Args& a, std::ostream& out);
int cmd_load(const Args& a, std::ostream& out);
int cmd_copy(const Args& a, std::ostream& out);
int cmd_history(const Args& a, std::ostream& out);
int cmd_restore(const Args& a, std::ostream& out);
int cmd_compact(const Args& a, std::ostream& out);
int cmd_repair(const Args& a, std::ostream& out);
int cmd_undo(const Args& a, std::ostream& out);
int cmd_redo(const Args& a, std::ostream& out);
int cmd_transactions(const Args& a, std::ostream& out);

}  // namespace orvalo_tool
