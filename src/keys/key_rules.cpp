#include "src/keys/key_rules.h"

#include "platform/diagnostics.h"
#include "platform/strings.h"

namespace orv {
namespace {

// A diagnostic shows at most this much of a refused text, so that the report
// stays one readable line.
constexpr size_t kShownTextLength = 256;

}  // namespace

std::string shown_key_text(std::string_view text) {
    if (text.size() <= kShownTextLength) return std::string(text);
    return std::string(text.substr(0, kShownTextLength)) + "... (" + std::to_string(text.size()) +
           " bytes)";
}

size_t normalised_key_length(std::string_view text) {
    const size_t len = plat::rtrim_blanks_view(text).size();
    ORV_CHECK(len > 0);
    ORV_CHECK_MSG(len <= 8 * 1024, shown_key_text(text.substr(0, len)));
    return len;
}

void check_new_key(std::string_view key) {
    const size_t len = normalised_key_length(key);
    // "A " beside "A" would be two keys that every walk and every trimmed
    // comparison takes for one.
    ORV_CHECK_AS_MSG(len == key.size(), "a key has no trailing blanks",
                     "'" + shown_key_text(key) + "'");
}

}  // namespace orv
