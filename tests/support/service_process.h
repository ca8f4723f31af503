#pragma once
// Runs the service executable in the background on a work directory of its
// own; its standard output and error go to files in that directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace duz::testing {

// Polls a condition until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How to start the service, beyond the defaults.
struct ServiceStart {
    // "NAME=value" entries added to (or replacing) the test's environment.
    std::vector<std::string> env;
    // Standard output goes to this descriptor instead of stdout.txt.
    int stdoutFd = -1;
};

class ServiceProcess {
public:
    explicit ServiceProcess(const TempDir& work) : work_(work) {}
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool start(const ServiceStart& how = {}) {
        std::string program = builtProgram("duzezoridu");
        std::vector<std::string> argv{program, "-c", work_.path()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& mine : how.env)
                if (entry.rfind(mine.substr(0, mine.find('=') + 1), 0) == 0) replaced = true;
            if (!replaced) envText.push_back(entry);
        }
        envText.insert(envText.end(), how.env.begin(), how.env.end());
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (how.stdoutFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, how.stdoutFd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, work_.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, work_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

    // Waits for the process to end: its exit status, -1 when a signal ended
    // it, nothing when it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        std::optional<int> result;
        eventually([&] {
            int status = 0;
            if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            pid_ = -1;
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }, timeout);
        return result;
    }

    // Still running (not exited)?
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

    std::string out() const { return work_.read("stdout.txt"); }
    std::string log() const { return work_.read("stderr.txt"); }
    // "----Tick: " lines written so far: one per polling pass.
    std::size_t passes() const {
        const std::string text = out();
        std::size_t n = 0;
        for (auto at = text.find("----Tick: "); at != std::string::npos; at = text.find("----Tick: ", at + 1)) ++n;
        return n;
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
    }

private:
    const TempDir& work_;
    pid_t pid_ = -1;
};

}  // namespace duz::testing
