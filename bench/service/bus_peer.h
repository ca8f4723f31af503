#pragma once
// A bare Paho MQTT client for the benchmarks: publishes without waiting for
// the broker's acknowledgement and hands every arriving message to one
// handler, called on Paho's callback thread. Nothing is collected, so the
// client's memory stays flat however long it runs.
#include <mqtt/async_client.h>

#include <chrono>
#include <functional>
#include <string>

namespace duz::bench {

class BusPeer {
public:
    using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

    BusPeer(const std::string& uri, const std::string& clientId) : client_(uri, clientId, nullptr) {}
    ~BusPeer() {
        try {
            if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (const mqtt::exception&) {
        }
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Set before connect().
    void onMessage(Handler handler) {
        client_.set_message_callback([h = std::move(handler)](mqtt::const_message_ptr m) {
            h(m->get_topic(), m->to_string());
        });
    }

    bool connect() {
        auto opts = mqtt::connect_options_builder().clean_session(true).connect_timeout(std::chrono::seconds(5)).finalize();
        try {
            return client_.connect(opts)->wait_for(std::chrono::seconds(5));
        } catch (const mqtt::exception&) {
            return false;
        }
    }

    // True once the broker has granted the subscription.
    bool subscribe(const std::string& topic, int qos = 1) {
        try {
            auto tok = client_.subscribe(topic, qos);
            if (!tok->wait_for(std::chrono::seconds(5))) return false;
            auto codes = tok->get_subscribe_response().get_reason_codes();
            return codes.empty() || codes[0] < 0x80;
        } catch (const mqtt::exception&) {
            return false;
        }
    }

    // Hands the message to the client (QoS 1) and returns at once; safe from
    // inside the handler.
    bool publish(const std::string& topic, const std::string& payload, int qos = 1) {
        try {
            client_.publish(topic, payload.data(), payload.size(), qos, false);
            return true;
        } catch (const mqtt::exception&) {
            return false;
        }
    }

private:
    mqtt::async_client client_;
};

}  // namespace duz::bench
