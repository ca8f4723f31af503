#pragma once
// A hand-made MQTT peer on a free loopback port: it answers each CONNECT with
// a CONNACK and nothing else (no SUBACK, no PUBACK), keeps the bytes every
// connection sent, and can drop the current connection. Connections are taken
// one after another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace duz::testing {

class ScriptedBroker {
public:
    ScriptedBroker() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedBroker() {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() {
        std::lock_guard lock(mu_);
        return received_.size();
    }
    // What connection i (from 0) has sent so far.
    std::string bytesOf(std::size_t i) {
        std::lock_guard lock(mu_);
        return i < received_.size() ? received_[i] : std::string();
    }
    // Closes the current connection as a crashing broker would.
    void dropConnection() {
        std::lock_guard lock(mu_);
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }

private:
    void serve() {
        for (;;) {
            int conn = ::accept(listener_, nullptr, nullptr);
            if (conn < 0) return;
            {
                std::lock_guard lock(mu_);
                if (closing_) {
                    ::close(conn);
                    return;
                }
                conn_ = conn;
                received_.emplace_back();
            }
            char buf[4096];
            bool acked = false;
            for (;;) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mu_);
                received_.back().append(buf, static_cast<std::size_t>(n));
                if (!acked) {
                    const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                    (void)!::write(conn, connack, sizeof connack);
                    acked = true;
                }
            }
            std::lock_guard lock(mu_);
            ::close(conn);
            conn_ = -1;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mu_;
    int conn_ = -1;
    bool closing_ = false;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace duz::testing
