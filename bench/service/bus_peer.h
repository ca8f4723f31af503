#pragma once
// A bare libmosquitto client for the benchmarks, with TCP_NODELAY on its
// socket: publishes without waiting for the broker's acknowledgement and
// hands every arriving message to one handler, called on libmosquitto's
// network thread (mosquitto_loop_start). Nothing is collected, so the
// client's memory stays flat however long it runs.
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace duz::bench {

class BusPeer {
public:
    using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

    BusPeer(const std::string& uri, const std::string& clientId) {
        static std::once_flag ready;
        std::call_once(ready, [] { mosquitto_lib_init(); });
        auto rest = uri.substr(uri.find("://") + 3);
        host_ = rest.substr(0, rest.rfind(':'));
        port_ = std::stoi(rest.substr(rest.rfind(':') + 1));
        client_ = mosquitto_new(clientId.c_str(), true, this);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
            auto* p = static_cast<BusPeer*>(self);
            std::lock_guard lock(p->mu_);
            p->connack_ = rc;
            p->cv_.notify_all();
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int mid, int count, const int* granted) {
            auto* p = static_cast<BusPeer*>(self);
            std::lock_guard lock(p->mu_);
            p->subacks_.push_back({mid, count > 0 ? granted[0] : 0x80});
            p->cv_.notify_all();
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* p = static_cast<BusPeer*>(self);
            if (p->handler_)
                p->handler_(m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
        });
    }
    ~BusPeer() {
        if (started_) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
        }
        mosquitto_destroy(client_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Set before connect().
    void onMessage(Handler handler) { handler_ = std::move(handler); }

    bool connect() {
        if (mosquitto_connect(client_, host_.c_str(), port_, 30) != MOSQ_ERR_SUCCESS) return false;
        if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
        started_ = true;
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return connack_.has_value(); }) && *connack_ == 0;
    }

    // True once the broker has granted the subscription.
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

    // Hands the message to the client and returns at once; safe from inside
    // the handler.
    bool publish(const std::string& topic, const std::string& payload, int qos = 1) {
        return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                 false) == MOSQ_ERR_SUCCESS;
    }

private:
    std::string host_;
    int port_ = 0;
    mosquitto* client_ = nullptr;
    bool started_ = false;
    Handler handler_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<int> connack_;
    std::vector<std::pair<int, int>> subacks_;
};

}  // namespace duz::bench
