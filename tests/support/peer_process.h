// A db_peer process (tests/helpers/db_peer) driven one command line at a
// time: every answer is the handshake that the step is done. Its stdin and
// stdout are pipes (so it has no terminal); its stderr goes to a file that is
// shown when the test failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orv::test {

class PeerProcess {
public:
    // program: the db_peer executable. reply_timeout_ms bounds a hang only.
    PeerProcess(const std::string& program, std::string stderr_path, int reply_timeout_ms);
    // The same with command-line arguments.
    PeerProcess(const std::string& program, const std::vector<std::string>& args,
                std::string stderr_path, int reply_timeout_ms);
    // Drops the peer's handle without a save, ends it (killing it when it
    // does not end soon) and fails the test when it ended badly.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void send(const std::string& line);
    // The next answer; "<timeout>" or "<eof>" when there is none.
    std::string reply();
    std::string reply(int timeout_ms);
    std::string ask(const std::string& line);
    // Waits for the peer to end by itself (after "exit"); its wait status,
    // or -1 when it did not end within the time-out (it is killed then).
    int finish();
    // SIGKILL, and wait until the process is gone: by then the kernel has
    // closed its files, and with them dropped its locks.
    void kill_hard();

private:
    std::string stderr_path_;
    int timeout_ms_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace orv::test
