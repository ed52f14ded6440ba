// A short tour of orvalo through its C++ interface (orvalo.hpp): a database
// is created and filled, read back under a read lock, and the mistakes a
// program makes come back as typed exceptions that say what is wrong.
// Usage: orvalo_demo_cpp <base path of a scratch database>
#include <iostream>
#include <string>

#include "orvalo.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <base path>\n";
        return 2;
    }
    const std::string base = argv[1];
    try {
        {
            // A handle saves and closes when it goes out of scope.
            auto db = orvalo::Database::create(base);
            db.put("fruit", "apples and pears");
            db.put("fruit/apple", "red or green");
            db.put("fruit/pear", "yellow");
            db.relate("fruit", "fruit/apple");
            db.relate("fruit", "fruit/pear");
        }
        std::cout << "wrote 3 keys to " << base << "\n";

        // A reader that holds the read lock: everything it reads is one
        // saved state, whatever other processes do meanwhile.
        auto db = orvalo::Database::open_reader(base);
        for (const std::string& key : db.keys("fruit/")) {
            const orvalo::Bytes data = db.get(key);
            std::cout << "  " << key << " -> " << std::string(data.begin(), data.end()) << "\n";
        }
        std::cout << "children of fruit:";
        for (const std::string& child : db.children("fruit")) std::cout << " " << child;
        std::cout << "\n";

        // A lookup that may miss.
        if (!db.find("fruit/plum")) std::cout << "no plum\n";

        // Mistakes are exceptions of their own kind.
        try {
            (void)db.get("fruit/plum");
        } catch (const orvalo::KeyNotFound& e) {
            std::cout << "KeyNotFound: " << e.what() << "\n";
        }
        db.close();
        auto writer = orvalo::Database::open(base, orvalo::Access::write);
        try {
            writer.erase("fruit");
        } catch (const orvalo::KeyHasRelations& e) {
            std::cout << "KeyHasRelations: " << e.what() << "\n";
        }
    } catch (const orvalo::Error& e) {
        std::cerr << "orvalo_demo_cpp: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
