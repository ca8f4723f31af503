/*
 * Spawns argv[0] by path with the test's environment, with its standard output and error on two
 * pipes, then reads both pipes with poll until each reaches end of file, and only then reaps the
 * child. A time limit is enforced inside that read loop, and the deadline bounds each poll wait.
 */
#pragma once
// Runs a program to completion and collects its exit status and output.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace duz::testing {

struct ProcessResult {
    // Also stays -1 when the pipes or the spawn fail, with empty output.
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Path of a program built in this build tree (DUZ_BIN_DIR is set by the test setup).
inline std::string builtProgram(const std::string& relative) {
    const char* dir = std::getenv("DUZ_BIN_DIR");
    // Without DUZ_BIN_DIR the path resolves against the current directory, e.g. "x" becomes the
    // absolute form of "./x".
    return std::filesystem::absolute(std::string(dir ? dir : ".") + "/" + relative).string();
}

// With a time limit (milliseconds, 0 = none) the program is killed when it
// runs longer; its status is then -1.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workingDir = "",
                                int timeLimitMs = 0) {
    int outPipe[2], errPipe[2];
    ProcessResult r;
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc == 0) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        int open = 2;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
        bool killed = false;
        while (open > 0) {
            int waitMs = -1;
            if (timeLimitMs > 0 && !killed) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
                // After the kill, waitMs stays -1 and poll blocks until the dead child's pipe ends
                // close.
                if (left <= 0) {
                    ::kill(pid, SIGKILL);
                    killed = true;
                } else {
                    waitMs = static_cast<int>(left);
                }
            }
            int ready = ::poll(fds, 2, waitMs);
            if (ready < 0) break;
            // A poll timeout means the deadline passed; the next pass computes left <= 0 and
            // kills.
            if (ready == 0) continue;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP is included so a hung-up pipe is read once, returns 0 and is retired;
                // entries with fd -1 are ignored by poll.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open;
                } else {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                }
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal, including the SIGKILL above, reports -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
}

}  // namespace duz::testing
