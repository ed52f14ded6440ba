// A failure the tool reports in one line (the first line of the message;
// further lines, when there are any, list what the user can do) and exit
// status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace orvalo_tool {

class Failure : public std::runtime_error {
public:
    // What was found damaged, when the failure is the damage of a file.
    enum class Damage { none, index, data };

    explicit Failure(const std::string& message, std::string internal = {},
                     Damage damage = Damage::none, std::string problem = {})
        : std::runtime_error(message),
          internal_(std::move(internal)),
          damage_(damage),
          problem_(std::move(problem)) {}
    // The library's own report behind the failure ("" when there is none):
    // printed with --verbose.
    const std::string& internal() const noexcept { return internal_; }
    Damage damage() const noexcept { return damage_; }
    // For damage: the sentence that says what is damaged, without what the
    // command was doing or the advice.
    const std::string& problem() const noexcept { return problem_; }

private:
    std::string internal_;
    Damage damage_;
    std::string problem_;
};

}  // namespace orvalo_tool
