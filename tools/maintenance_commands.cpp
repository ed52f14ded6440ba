// The maintenance commands: compact (a compact copy under another name) and
// repair (everything that still reads, put in place of a damaged database).
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "orvalo.hpp"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/file_access.h"
#include "tools/numbered_copies.h"
#include "tools/session.h"
#include "tools/text_codec.h"

namespace orvalo_tool {

namespace fs = std::filesystem;

namespace {

bool same_database(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::weakly_canonical(fs::absolute(a + ".idx"), ec) ==
           fs::weakly_canonical(fs::absolute(b + ".idx"), ec);
}

bool any_file_of(const std::string& base) {
    std::error_code ec;
    return fs::exists(base + ".idx", ec) || fs::exists(base + ".dat", ec);
}

// The repair's progress has no context of its own: the window of the one
// repair in progress.
ProgressWindow* g_repair_window = nullptr;

void repair_progress(const char* text, uint32_t value, uint32_t limit) {
    if (g_repair_window == nullptr) return;
    if (text != nullptr) ProgressWindow_text(g_repair_window, text, 1, FALSO);
    ProgressWindow_set_limit(g_repair_window, limit);
    ProgressWindow_set_value(g_repair_window, value);
}

// The refusal of a repair whose index file does not load: what is damaged,
// why the data file alone cannot be repaired, and the copies that could take
// the database's place.
Failure index_refusal(const std::string& base, const Failure& f) {
    const std::string problem = f.problem().empty() ? std::string(f.what()) : f.problem();
    std::string text = "cannot repair database '" + base + "': " + problem + "\n" +
                       "a repair starts from the index file, the one place where the key names "
                       "are kept: " +
                       base + ".dat alone cannot give them back";
    const std::vector<NumberedCopy> copies = numbered_copies(base);
    std::error_code ec;
    // The backup of a save cut short (of what it overwrote, or whole copies
    // of both files made by earlier versions) stands under one name.
    const bool backup = fs::exists(base + ".id$", ec);
    if (copies.empty() && !backup) {
        text += "\nno copy is there to replace it: `orvalo history " + shell_word(base) +
                " N` makes numbered copies while a database opens";
    } else {
        text += "\ncopies that could replace it (`orvalo restore " + shell_word(base) +
                " N` puts copy N in its place):";
        for (const auto& c : copies) {
            text += "\n  " + c.index_file + "  " + c.date + "  " +
                    (c.keys ? count_of(*c.keys, "key") : std::string("does not open"));
        }
        if (backup) {
            text += "\n  " + base + ".id$  " + file_date(base + ".id$") +
                    "  the backup of a save cut short" +
                    (fs::exists(base + ".$$$", ec) ? " (incomplete: it was being made)" : "");
        }
    }
    // Opening the copies to count their keys may have warned: the list says
    // what they found.
    (void)take_warnings();
    return Failure(text, f.internal(), f.damage(), problem);
}

}  // namespace

int cmd_compact(const Args& a, std::ostream& out) {
    uint32_t free_blocks = 0;
    size_t keys = 0;
    uint16_t source_version = 4;  // as the source's index file is now
    uint16_t written = 4;         // the version a save of the source writes
    {
        orvalo::Database src = open_for_reading(a.db);
        free_blocks = src.free_block_count();
        keys = src.keys().size();
        source_version = src.version();
        written = src.index_version_written();
        src.close_without_saving();
    }
    // The copy is in the version asked for, or in the one a save of the
    // source writes; a copy into another version than the source's file
    // converts the database, which is worth writing whether or not the
    // source has free space.
    const uint16_t version = a.format != 0 ? a.format : written;
    const bool converts = version != source_version;
    if (same_database(a.db, a.other))
        throw Failure("the compact copy cannot be the database itself");
    if (any_file_of(a.other)) {
        if (!a.force) {
            throw Failure("database '" + a.other + "' already exists (use --force to replace it)");
        }
        // Never replace a database that another process is writing.
        if (orvalo::exists(a.other)) probe_writer(a.other);
    }
    const std::string lead = "cannot compact database '" + a.db + "' into '" + a.other + "'";
    const bool compact_already = free_blocks == 0 && !a.force && !converts;
    // The copy is made aside in the destination's folder and put in place of
    // its files: a refusal there is told as such.
    if (!compact_already)
        require_writable(lead + ": ", a.other,
                         {a.other + ".idx", a.other + ".dat", a.other + ".tra"});
    const uint64_t before = file_size_or_zero(a.db + ".dat");
    bool made = false;
    if (compact_already) {
        made = false;  // compact already
    } else if (keys == 0) {
        // The library leaves a copy without keys unopenable: write the empty
        // database that opens instead.
        create_empty(a.other, true, version);
        made = true;
    } else {
        Progress progress("Compacting database", keys);
        try {
            made = orvalo::compact(a.db, a.other, a.force, version, progress.window());
        } catch (const orvalo::Error& e) {
            // A block of the source that cannot be read, or fails its
            // checksum, stops the copy: the destination is left as it was.
            throw explained(e, a.db, lead + ": ");
        }
        if (!made) throw Failure(lead);
    }
    if (!made) {
        if (a.json) {
            out << "{\"source\":" << json_quote(a.db)
                << ",\"compacted\":false,\"free_blocks\":0}\n";
        } else {
            out << "database '" << a.db
                << "' is compact already (no free block); nothing written (--force writes the "
                   "copy anyway)\n";
        }
        return 0;
    }
    // The copy must open, or the command has not done its job.
    open_for_reading(a.other).close_without_saving();
    const uint64_t after = file_size_or_zero(a.other + ".dat");
    if (a.json) {
        out << "{\"source\":" << json_quote(a.db) << ",\"destination\":" << json_quote(a.other)
            << ",\"compacted\":true,\"keys\":" << keys << ",\"data_bytes_before\":" << before
            << ",\"data_bytes_after\":" << after << ",\"version\":" << version << "}\n";
    } else {
        out << "compacted " << a.db << " into " << a.other << ": " << count_of(keys, "key")
            << ", data file " << before << " -> " << after << " bytes, index file version "
            << version
            << (converts ? " (converted from " + std::to_string(source_version) + ")" : "") << '\n';
    }
    return 0;
}

int cmd_repair(const Args& a, std::ostream& out) {
    // A repair needs the database to itself and reads the index as an open
    // does: both are told here in the tool's own words.
    try {
        probe_writer(a.db);
    } catch (const Failure& f) {
        if (f.damage() == Failure::Damage::index) throw index_refusal(a.db, f);
        throw;
    }
    orvalo::RepairReport report;
    {
        Progress progress("Repairing database", 0);
        g_repair_window = progress.window();
        try {
            report = orvalo::repair(a.db, &repair_progress);
        } catch (...) {
            g_repair_window = nullptr;
            throw;
        }
        g_repair_window = nullptr;
    }
    if (a.json) {
        out << "{\"database\":" << json_quote(a.db)
            << ",\"repaired\":" << (report.repaired ? "true" : "false")
            << ",\"report\":" << json_list(report.lines)
            << ",\"keys_dropped\":" << json_list(report.keys_dropped)
            << ",\"keys_without_relations\":" << json_list(report.keys_without_relations) << "}\n";
    } else {
        for (const auto& line : report.lines) out << line << '\n';
        if (report.repaired) {
            out << "repaired " << a.db << ": " << count_of(report.keys_dropped.size(), "key")
                << " dropped, " << count_of(report.keys_without_relations.size(), "key")
                << " lost their relations\n";
        }
    }
    if (!report.repaired)
        throw Failure("database '" + a.db + "' was not repaired; it is left as it was");
    return 0;
}

}  // namespace orvalo_tool
