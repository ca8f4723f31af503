#pragma once
// A mosquitto broker for the benchmarks on a free loopback port, optionally
// with Nagle's algorithm off on its client sockets ("set_tcp_nodelay true").
// mosquitto leaves Nagle on by default; small QoS 1 packets then wait for the
// peer's delayed acknowledgement, which swamps everything else a round trip
// costs on loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace duz::bench {

class BenchBroker {
public:
    explicit BenchBroker(bool tcpNoDelay) : port_(testing::freeLoopbackPort()) {
        dir_.write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                         "allow_anonymous true\npersistence false\n" +
                                         (tcpNoDelay ? "set_tcp_nodelay true\n" : ""));
        std::vector<std::string> argv{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = dir_.file("mosquitto.out");
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && !testing::waitUntil([&] { return testing::portAccepts(port_); }, std::chrono::seconds(10))) stop();
    }
    ~BenchBroker() { stop(); }
    BenchBroker(const BenchBroker&) = delete;
    BenchBroker& operator=(const BenchBroker&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::string output() const { return dir_.read("mosquitto.out"); }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    testing::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace duz::bench
