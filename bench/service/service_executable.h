/*
 * Runs the built duzezoridu executable as a child process on a work directory, with its standard
 * output and error sent to files there. The output file is read back to count polling passes, and
 * the error file serves as the log. The object owns the child: stop() and the destructor kill it
 * and wait for it to exit.
 */
#pragma once
// The built `duzezoridu` executable running on a work directory, its standard
// output and error written to files there. Killed when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace duz::bench {

class ServiceExecutable {
public:
    explicit ServiceExecutable(const testing::TempDir& work) : work_(work) {}
    ~ServiceExecutable() { stop(); }
    ServiceExecutable(const ServiceExecutable&) = delete;
    ServiceExecutable& operator=(const ServiceExecutable&) = delete;

    bool start() {
        // The service is pointed at its work directory with "-c". argv[0] is also the path that is
        // spawned.
        std::vector<std::string> argv{testing::builtProgram("duzezoridu"), "-c", work_.path()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 are opened in the child only, and each start truncates the files
        // left by an earlier run.
        posix_spawn_file_actions_addopen(&actions, 1, work_.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, work_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn does not search PATH, so args[0] must be a usable path. The child inherits
        // this process's environment.
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    void stop() {
        // pid_ is -1 before start, after a failed start and after stop, so calling stop again does
        // nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Once the child has exited, the WNOHANG wait reports it and reaps it, so this returns false.
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return work_.read("stderr.txt"); }

    // "----Tick: " lines written so far: one per polling pass.
    std::size_t passes() const {
        const std::string out = work_.read("stdout.txt");
        std::size_t n = 0;
        // Each search resumes one character past the previous match, so every occurrence of the
        // marker is counted once.
        for (std::size_t at = out.find("----Tick: "); at != std::string::npos; at = out.find("----Tick: ", at + 1)) ++n;
        return n;
    }

private:
    const testing::TempDir& work_;
    pid_t pid_ = -1;
};

}  // namespace duz::bench
