#pragma once
// Runs battery-sim (the Modbus TCP stand-in for the battery system) for a
// test: starts it on a free loopback port (or a given one, for restarts),
// waits until it listens, and collects its log lines on a reader thread.
//
//   duz::testing::BatterySim sim({"--fixed", "--set", "holding:185=5"});
//   ASSERT_TRUE(sim.start()) << sim.lastError();
//   ... connect to sim.host():sim.portText() ...
//   ASSERT_TRUE(sim.waitForRequests(2));
//   EXPECT_EQ(sim.requests(), (std::vector<std::string>{"fc=3 addr=185 qty=1", ...}));
//
// The simulator runs with --exit-on-eof on a pipe held by this process, so it
// also ends when the test process dies.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace duz::testing {

class BatterySim {
public:
    explicit BatterySim(std::vector<std::string> args = {}) : args_(std::move(args)) {}
    ~BatterySim() { stop(); }
    BatterySim(const BatterySim&) = delete;
    BatterySim& operator=(const BatterySim&) = delete;

    // Starts the simulator and waits until it listens. port 0 picks a free
    // one. On failure lastError() says why.
    bool start(int port = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        stop();
        std::unique_lock lock(mu_);
        lines_.clear();
        listening_ = exited_ = false;
        error_.clear();
        lock.unlock();

        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return failed("pipe failed");
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]), ::close(out[1]);
            return failed("pipe failed");
        }
        std::vector<std::string> argv{builtProgram("sim/battery-sim")};
        argv.insert(argv.end(), args_.begin(), args_.end());
        argv.insert(argv.end(), {"--port", std::to_string(port), "--exit-on-eof"});
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const int rc = posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        if (rc != 0) {
            ::close(out[0]), ::close(in[1]);
            pid_ = -1;
            return failed("cannot start " + argv[0]);
        }
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { readLines(fd); });

        lock.lock();
        cv_.wait_for(lock, timeout, [&] { return listening_ || exited_; });
        if (listening_) return true;
        lock.unlock();
        stop();
        return failed("battery-sim did not report listening: " + argv[0]);
    }

    // Stops and starts again on the same port (and the same arguments, unless given).
    bool restart() { return start(port_); }
    bool restart(std::vector<std::string> args) {
        args_ = std::move(args);
        return start(port_);
    }

    // SIGTERM, then waits; SIGKILL if it does not end within 5 s. Returns the
    // exit status, or -1 when it was not running or ended by a signal.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return exited_; })) ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool running() const { return pid_ > 0; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    const std::string& lastError() const { return error_; }

    // The request lines ("fc=..."), in order, since the start or the last clear.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.rfind("fc=", 0) == 0) out.push_back(l);
        return out;
    }
    // Every log line after the listening line.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // How many connections the simulator accepted.
    int connectionsOpened() const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.rfind("connection ", 0) == 0 && l.find(" opened") != std::string::npos) ++n;
        return n;
    }
    void clearRequests() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t count = 0;
            for (const auto& l : lines_)
                if (l.rfind("fc=", 0) == 0) ++count;
            return count >= n;
        });
    }

    // Waits until a request line equal to `line` has arrived `times` times.
    bool waitForRequest(const std::string& line, std::size_t times = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return waitForLine(line, times, timeout);
    }
    // The same for any log line ("connection 2 closed").
    bool waitForLine(const std::string& line, std::size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& l : lines_)
                if (l == line) ++seen;
            return seen >= times;
        });
    }

private:
    bool failed(std::string why) {
        std::lock_guard lock(mu_);
        error_ = std::move(why);
        return false;
    }

    void readLines(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                addLine(pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
        }
        ::close(fd);
        std::lock_guard lock(mu_);
        exited_ = true;
        cv_.notify_all();
    }

    void addLine(const std::string& line) {
        static const std::string prefix = "battery-sim listening on ";
        std::lock_guard lock(mu_);
        if (!listening_ && line.rfind(prefix, 0) == 0) {
            const std::string where = line.substr(prefix.size());
            const auto colon = where.rfind(':');
            host_ = where.substr(0, colon);
            port_ = std::stoi(where.substr(colon + 1));
            listening_ = true;
        } else {
            lines_.push_back(line);
        }
        cv_.notify_all();
    }

    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool listening_ = false;
    bool exited_ = false;
    std::string host_;
    int port_ = 0;
    std::string error_;
};

}  // namespace duz::testing
