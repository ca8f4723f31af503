#pragma once
// A real mosquitto broker for tests, on a free loopback port with its own
// configuration in a scratch directory, and a small libmosquitto test client.
//
//   duz::testing::Mosquitto broker;          // started, port accepting
//   duz::testing::TestClient peer(broker.uri(), "peer");
//   peer.connect(); peer.subscribe("a/#");
//   peer.publish("a/b", "{}");
//   auto got = peer.waitFor(1);              // the messages collected so far
//
// Options can require a login, add an ACL file, or let anonymous clients
// subscribe only to some topic patterns (the broker then refuses other
// subscriptions in its SUBACK). stop() and start() keep the port, to test
// reconnection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace duz::testing {

// A loopback port that was free a moment ago.
inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

inline bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Polls `ready` every few milliseconds until it holds or the time is up.
template <class Pred>
bool waitUntil(Pred ready, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct MosquittoOptions {
    // When set, only these users may connect (name, password).
    std::vector<std::pair<std::string, std::string>> users;
    // ACL file text ("user NAME" / "topic read|write|readwrite PATTERN" lines);
    // empty for none. It limits what is delivered, not what may be subscribed.
    std::string acl;
    // When not empty, anonymous clients may subscribe only to these patterns
    // (the broker's dynamic security plugin); other subscriptions are refused
    // with 0x80. Not combined with `users`.
    std::vector<std::string> subscribeOnly;
    // The broker's "set_tcp_nodelay"; mosquitto leaves Nagle's algorithm on
    // by default, as a hub's broker may.
    bool tcpNoDelay = false;
    // When set, a second listener speaks TLS with this certificate and key
    // (PEM files) and requires a client certificate signed by the CA file.
    struct Tls {
        std::string caFile, certFile, keyFile;
    };
    std::optional<Tls> tls;
    bool startNow = true;
};

class Mosquitto {
public:
    // The broker's dynamic security plugin, from the library directory whose
    // architecture matches the broker's (tests may run emulated beside a
    // native broker).
    static std::string dynsecPlugin() {
        const std::string name = "mosquitto_dynamic_security.so";
        auto machine = [](const std::filesystem::path& file) {
            std::ifstream in(file, std::ios::binary);
            char header[20] = {};
            in.read(header, sizeof header);
            return std::string(header + 18, 2);  // ELF e_machine
        };
        const std::string broker = machine("/usr/sbin/mosquitto");
        std::string found = "/usr/lib/" + name;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
            auto candidate = entry.path() / name;
            if (!std::filesystem::exists(candidate, ec)) continue;
            found = candidate.string();
            if (machine(candidate) == broker) break;
        }
        return found;
    }

    explicit Mosquitto(MosquittoOptions options = {})
        : options_(std::move(options)), port_(freeLoopbackPort()), tlsPort_(options_.tls ? freeLoopbackPort() : -1) {
        std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                           "persistence false\n"
                           "user root\n"
                           "log_dest file " + dir_.file("mosquitto.log") + "\n"
                           "log_type all\n";
        if (options_.users.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            conf += "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n";
            dir_.write("passwd", "");
            for (const auto& [user, password] : options_.users)
                run({"/usr/bin/mosquitto_passwd", "-b", dir_.file("passwd"), user, password});
        }
        if (!options_.subscribeOnly.empty()) {
            std::string acls;
            for (const auto& pattern : options_.subscribeOnly) {
                if (!acls.empty()) acls += ",";
                acls += R"({"acltype":"subscribePattern","topic":")" + pattern + R"(","priority":0,"allow":true})";
            }
            dir_.write("dynsec.json",
                       R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,)"
                       R"("subscribe":false,"unsubscribe":true},"clients":[],)"
                       R"("groups":[{"groupname":"anonymous","roles":[{"rolename":"subscriber"}],"clients":[]}],)"
                       R"("roles":[{"rolename":"subscriber","acls":[)" + acls + R"(]}],"anonymousGroup":"anonymous"})");
            conf += "plugin " + dynsecPlugin() + "\nplugin_opt_config_file " + dir_.file("dynsec.json") + "\n";
        }
        if (!options_.acl.empty()) {
            dir_.write("acl", options_.acl);
            conf += "acl_file " + dir_.file("acl") + "\n";
        }
        if (options_.tcpNoDelay) conf += "set_tcp_nodelay true\n";
        if (options_.tls)
            conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncafile " + options_.tls->caFile +
                    "\ncertfile " + options_.tls->certFile + "\nkeyfile " + options_.tls->keyFile + "\nrequire_certificate true\n";
        dir_.write("mosquitto.conf", conf);
        if (options_.startNow) start();
    }
    ~Mosquitto() { stop(); }
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // The TLS listener's port (-1 without one).
    int tlsPort() const { return tlsPort_; }
    bool running() const { return pid_ > 0; }
    // The broker's own log and output, for diagnosing a failed test.
    std::string log() const { return dir_.read("mosquitto.log") + dir_.read("mosquitto.out"); }

    // Starts the broker and waits until its port accepts connections.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (running()) return true;
        std::vector<std::string> argv = {"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // The broker's own output (start-up warnings) goes beside its log.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string outFile = dir_.file("mosquitto.out");
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        pid_ = pid;
        bool exited = false;
        bool up = waitUntil(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited = true;
                    return true;
                }
                return portAccepts(port_) && (tlsPort_ < 0 || portAccepts(tlsPort_));
            },
            timeout);
        if (exited) pid_ = -1;
        return up && !exited;
    }

    // Stops the broker (its clients see the connection drop).
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        bool gone = waitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    bool restart() {
        stop();
        return start();
    }

private:
    static void run(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    }

    MosquittoOptions options_;
    TempDir dir_;
    int port_;
    int tlsPort_;
    pid_t pid_ = -1;
};

// One message seen by the test client.
struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// A bare libmosquitto client on the other side of the broker (TCP_NODELAY
// on): publishes and collects what arrives on its subscriptions, or hands
// each arrival to a handler instead (onMessage), so that a long-running
// benchmark peer keeps flat memory. Its network thread is libmosquitto's own
// (mosquitto_loop_start); the handler runs there.
class TestClient {
public:
    using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

    TestClient(const std::string& uri, const std::string& clientId, std::string user = "", std::string password = "")
        : user_(std::move(user)), password_(std::move(password)) {
        static std::once_flag ready;
        std::call_once(ready, [] { mosquitto_lib_init(); });
        auto rest = uri.substr(uri.find("://") + 3);
        host_ = rest.substr(0, rest.rfind(':'));
        port_ = std::atoi(rest.substr(rest.rfind(':') + 1).c_str());
        client_ = mosquitto_new(clientId.c_str(), true, this);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
            auto* c = static_cast<TestClient*>(self);
            std::lock_guard lock(c->mu_);
            c->connack_ = rc;
            c->cv_.notify_all();
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* c = static_cast<TestClient*>(self);
            if (c->handler_) {
                c->handler_(m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen));
                return;
            }
            std::lock_guard lock(c->mu_);
            c->received_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos,
                                    m->retain});
            c->cv_.notify_all();
        });
        mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
            auto* c = static_cast<TestClient*>(self);
            std::lock_guard lock(c->mu_);
            c->acked_.push_back(mid);
            c->cv_.notify_all();
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int mid, int count, const int* granted) {
            auto* c = static_cast<TestClient*>(self);
            std::lock_guard lock(c->mu_);
            c->subacks_.push_back({mid, count > 0 ? granted[0] : 0x80});
            c->cv_.notify_all();
        });
    }
    ~TestClient() {
        if (started_) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
        }
        mosquitto_destroy(client_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Set before connect(): arrivals go to the handler and are not collected.
    void onMessage(Handler handler) { handler_ = std::move(handler); }

    bool connect() {
        if (!user_.empty()) mosquitto_username_pw_set(client_, user_.c_str(), password_.c_str());
        if (mosquitto_connect(client_, host_.c_str(), port_, 30) != MOSQ_ERR_SUCCESS) return false;
        if (!started_ && mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
        started_ = true;
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return connack_.has_value(); }) && *connack_ == 0;
    }

    // True when the broker granted the subscription.
    bool subscribe(const std::string& topic, int qos = 1) {
        std::unique_lock lock(mu_);
        int mid = 0;
        if (mosquitto_subscribe(client_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
        int granted = 0x80;
        bool answered = cv_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (auto [m, g] : subacks_)
                if (m == mid) return granted = g, true;
            return false;
        });
        return answered && granted < 0x80;
    }

    // Waits until the broker has taken the message (QoS 1 and 2).
    bool publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false) {
        std::unique_lock lock(mu_);
        int mid = 0;
        if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                              retain) != MOSQ_ERR_SUCCESS)
            return false;
        if (qos == 0) return true;
        return cv_.wait_for(lock, std::chrono::seconds(5),
                            [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
    }

    // Hands the message to the client and returns at once; safe from inside
    // the handler.
    bool post(const std::string& topic, const std::string& payload, int qos = 1) {
        return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                 false) == MOSQ_ERR_SUCCESS;
    }

    // Everything received so far once at least n messages are there, or when
    // the time is up.
    std::vector<Received> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
        return received_;
    }

    std::vector<Received> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

    void clear() {
        std::lock_guard lock(mu_);
        received_.clear();
    }

private:
    std::string host_;
    int port_ = 0;
    std::string user_, password_;
    mosquitto* client_ = nullptr;
    bool started_ = false;
    Handler handler_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<int> connack_;
    std::vector<int> acked_;
    std::vector<std::pair<int, int>> subacks_;
    std::vector<Received> received_;
};

}  // namespace duz::testing
