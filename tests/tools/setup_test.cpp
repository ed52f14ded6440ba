// scripts/setup.sh run as a user who is not root (a fresh Debian has no
// sudo): it never hangs nor fails for want of a command; with everything
// there it does nothing, and with something missing it prints the one
// command to run as root and exits 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli_support.h"

namespace {

using orv::test::CliResult;

CliResult setup_as_a_user(const orv::test::TempDir& dir, const std::vector<std::string>& extra) {
    orv::test::Launch l;
    l.argv = orv::test::unprivileged_prefix();
    l.argv.push_back("/bin/bash");
    l.argv.push_back(std::string(ORVALO_SOURCE_DIR) + "/scripts/setup.sh");
    l.argv.insert(l.argv.end(), extra.begin(), extra.end());
    l.timeout_s = 60;
    return orv::test::run_program(l, dir.path());
}

TEST(Setup, AsAUserItPrintsTheCommandForRoot) {
    if (!orv::test::can_run_unprivileged()) GTEST_SKIP() << "no unprivileged user can run the build here";
    orv::test::TempDir dir;
    const CliResult r = setup_as_a_user(dir, {"orvalo-no-such-package"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("missing Debian packages: orvalo-no-such-package\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("as root"), std::string::npos) << r.err;
    // One command, ready to paste.
    const std::string command =
        "\n  apt-get update && apt-get install -y --no-install-recommends orvalo-no-such-package\n";
    EXPECT_NE(r.err.find(command), std::string::npos) << r.err;
}

TEST(Setup, AsAUserWithEverythingThereItDoesNothing) {
    if (!orv::test::can_run_unprivileged()) GTEST_SKIP() << "no unprivileged user can run the build here";
    orv::test::TempDir dir;
    const CliResult r = setup_as_a_user(dir, {});
    // The build that runs this test had what it needs; a package the tests
    // do not need may still be missing here, and is then named.
    if (r.status == 1) {
        EXPECT_NE(r.err.find("apt-get install -y --no-install-recommends "), std::string::npos)
            << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out, "");
}

}  // namespace
