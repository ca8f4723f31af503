#include "buslib/mqtt_transport.h"

#include <mqtt/async_client.h>

#include "base/log.h"

namespace duz {
namespace {

using namespace std::chrono_literals;

constexpr int kRefusedSubscription = 0x80;

std::string clientErrorText(int rc, int reasonCode = mqtt::ReasonCode::SUCCESS) {
    std::string text = mqtt::exception(rc, static_cast<mqtt::ReasonCode>(reasonCode)).what();
    if (rc == kRefusedSubscription) text += ": subscription refused by the broker";
    return text;
}

std::string clientErrorText(const mqtt::exception& e) {
    return clientErrorText(e.get_return_code(), e.get_reason_code());
}

// Counts a Paho callback in progress, so that destruction can wait for it.
class CallbackScope {
public:
    explicit CallbackScope(std::atomic<int>& n) : n_(n) { ++n_; }
    ~CallbackScope() { --n_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    std::atomic<int>& n_;
};

// Topic names of publications: at least one character, no wildcards and no
// NUL (a broker closes the connection of a client that publishes on such a
// topic, and a response topic comes from outside).
bool publishableTopic(const std::string& topic) {
    return !topic.empty() && topic.find_first_of(std::string_view("+#\0", 3)) == std::string::npos;
}

}  // namespace

// Logs the outcome of replaying the subscriptions after a reconnection; runs
// on Paho's thread and only logs.
class MqttTransport::ReplayListener : public mqtt::iaction_listener {
public:
    void on_failure(const mqtt::token& tok) override {
        log::error("Can't subscribe. Error :{}", clientErrorText(tok.get_return_code(), tok.get_reason_code()));
    }
    void on_success(const mqtt::token& tok) override {
        try {
            auto codes = tok.get_subscribe_response().get_reason_codes();
            auto topics = tok.get_topics();
            for (std::size_t i = 0; i < codes.size(); ++i)
                if (codes[i] >= kRefusedSubscription)
                    log::error("Can't subscribe. Error :{} ({})", clientErrorText(codes[i]),
                               topics && i < topics->size() ? (*topics)[i] : std::string());
        } catch (const mqtt::exception&) {
            // No per-topic answer available: nothing more to report.
        }
    }
};

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& uri, const std::string& clientId,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                TransportTimings timings) {
    return std::shared_ptr<MqttTransport>(
        new MqttTransport(uri, clientId, user, password, cleanSession, subQos, pubQos, timings));
}

MqttTransport::MqttTransport(const std::string& uri, const std::string& clientId, const std::string& user,
                             const std::string& password, bool cleanSession, std::uint8_t subQos,
                             std::uint8_t pubQos, TransportTimings timings)
    : timings_(timings),
      subQos_(subQos),
      pubQos_(pubQos),
      registry_(timings.receiveChTimeout),
      inbox_(timings.inboxCapacity),
      replayListener_(std::make_unique<ReplayListener>()) {
    auto options = [&](bool automaticReconnect) {
        mqtt::connect_options_builder b;
        b.clean_session(cleanSession).keep_alive_interval(30s).connect_timeout(30s);
        if (automaticReconnect) b.automatic_reconnect(1s, 10min);
        else b.automatic_reconnect(false);
        if (!user.empty()) {
            b.user_name(user);
            if (!password.empty()) b.password(password);
        }
        return std::make_unique<mqtt::connect_options>(b.finalize());
    };
    // Start's attempts connect without automatic reconnect: with it, Paho
    // keeps retrying in the background after a failed connect and would race
    // the next attempt. The first loss of the connection switches to
    // automatic reconnect (onConnectionLost).
    mqttOptions_ = options(false);
    reconnectOptions_ = options(true);

    // No persistence object: Paho keeps in-flight messages in memory.
    client_ = std::make_unique<mqtt::async_client>(uri, clientId, static_cast<mqtt::iclient_persistence*>(nullptr));
    client_->set_message_callback([this](mqtt::const_message_ptr m) {
        CallbackScope scope(inCallback_);
        if (m) handOver(m->get_topic(), m->to_string());
    });
    client_->set_connected_handler([this](const std::string&) {
        CallbackScope scope(inCallback_);
        onConnect();
    });
    client_->set_connection_lost_handler([this](const std::string& cause) {
        CallbackScope scope(inCallback_);
        onConnectionLost(cause);
    });
    deliveryThread_ = std::thread([this] { deliveryLoop(); });
}

MqttTransport::~MqttTransport() {
    Stop();
    client_.reset();
    while (inCallback_.load() > 0) std::this_thread::sleep_for(1ms);
}

void MqttTransport::Stop() {
    std::call_once(stopOnce_, [this] {
        stopping_ = true;
        auto waitForCallbacks = [this] {
            while (inCallback_.load() > 0) std::this_thread::sleep_for(1ms);
        };
        waitForCallbacks();
        try {
            if (client_->is_connected()) {
                // Publications handed over just before are acknowledged ahead
                // of the DISCONNECT, which must not cut into one still being
                // written. (Paho's own quiesce time is checked only every 3 s.)
                const auto deadline = std::chrono::steady_clock::now() + 500ms;
                for (const auto& token : client_->get_pending_delivery_tokens()) {
                    const auto left = deadline - std::chrono::steady_clock::now();
                    if (left <= 0ms || !token) break;
                    token->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
                }
                client_->disconnect(0)->wait_for(2s);
            }
        } catch (const mqtt::exception&) {
        }
        waitForCallbacks();
        inbox_.put(nullptr);
        deliveryThread_.join();
    });
}

bool MqttTransport::IsConnected() const { return client_->is_connected(); }

MaybeError MqttTransport::Start() {
    log::info("<MqttAd> Connecting to MQTT broker ");
    MaybeError last;
    for (int i = 1; i < startFailRetryCount_; ++i) {
        if (client_->is_connected()) return std::nullopt;
        try {
            client_->connect(*mqttOptions_)->wait();
            return std::nullopt;
        } catch (const mqtt::exception& e) {
            last = Error{clientErrorText(e)};
        }
        log::info("<MqttAd> Connection failed , retrying after {} sec.... ", i * i);
        std::this_thread::sleep_for(timings_.retryBase * (i * i));
    }
    // The service goes on without the broker; from here on Paho keeps
    // trying in the background, so a broker that comes up later is found.
    armAutomaticReconnect();
    return last;
}

MaybeError MqttTransport::Subscribe(const std::string& topic) {
    if (topic.empty()) return std::nullopt;
    std::lock_guard lock(subMutex_);
    log::debug("<MqttAd> Subscribing to topic:{}", topic);
    try {
        auto tok = client_->subscribe(topic, subQos_);
        if (!tok->wait_for(timings_.subscribeTimeout)) {
            log::error("<MqttAd> Subscribe operation timed out");
            return Error{"subscribe timed out"};
        }
    } catch (const mqtt::exception& e) {
        std::string text = clientErrorText(e);
        log::error("<MqttAd> Can't subscribe. Error :{}", text);
        if (e.get_return_code() == MQTTASYNC_DISCONNECTED) {
            // Not refused, only not connected yet: the subscription is made
            // when the connection comes, or the service would stay deaf.
            std::lock_guard subsLock(subsMux_);
            subs_[topic] = subQos_;
        }
        return Error{text};
    }
    std::lock_guard subsLock(subsMux_);
    subs_[topic] = subQos_;
    return std::nullopt;
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
    registry_.RegisterChannel(name, std::move(ch));
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                              VozuFilter filter) {
    registry_.RegisterChannelWithFilter(name, std::move(ch), std::move(filter));
}

MaybeError MqttTransport::Publish(Address& address, const VozuMessage& message) {
    auto encoded = message.SerializeToJson();
    std::string topic = address.Serialize();
    if (encoded.error) return encoded.error;
    return publishBytes(topic, encoded.value);
}

MaybeError MqttTransport::PublishToTopic(const std::string& topic, const VozuMessage& message) {
    auto encoded = message.SerializeToJson();
    if (encoded.error) return encoded.error;
    return publishBytes(topic, encoded.value);
}

MaybeError MqttTransport::RespondToRequest(const VozuMessage& request, const VozuMessage& response) {
    if (request.ResponseToTopic.empty()) return Error{"request has no response topic"};
    return PublishToTopic(request.ResponseToTopic, response);
}

MaybeError MqttTransport::publishBytes(const std::string& topic, const std::string& bytes) {
    if (!publishableTopic(topic)) return Error{"not a topic to publish on: \"" + topic + "\""};
    log::trace("<MqttAd> Publishing msg to topic:{}", topic);
    try {
        client_->publish(topic, bytes.data(), bytes.size(), pubQos_, false);
    } catch (const mqtt::exception& e) {
        return Error{clientErrorText(e)};
    }
    return std::nullopt;
}

void MqttTransport::onConnect() {
    if (stopping_) return;
    log::info("<MqttAd> Connection established with MQTT broker .");
    std::map<std::string, std::uint8_t> subs;
    {
        std::lock_guard lock(subsMux_);
        subs = subs_;
    }
    if (subs.empty()) return;
    auto topics = std::make_shared<mqtt::string_collection>();
    mqtt::iasync_client::qos_collection qos;
    for (const auto& [topic, q] : subs) {
        topics->push_back(topic);
        qos.push_back(q);
    }
    // Never wait here: Paho delivers the answer on this very thread.
    try {
        client_->subscribe(topics, qos, nullptr, *replayListener_);
    } catch (const mqtt::exception& e) {
        log::error("Can't subscribe. Error :{}", clientErrorText(e));
    }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
    if (stopping_) return;
    log::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
    // The first loss ends a connection made without automatic reconnect.
    armAutomaticReconnect();
}

void MqttTransport::armAutomaticReconnect() {
    // Connect once with automatic reconnect on, and leave every later attempt to Paho.
    if (reconnectArmed_.exchange(true)) return;
    try {
        client_->connect(*reconnectOptions_);
    } catch (const mqtt::exception& e) {
        log::error("<MqttAd> Can't reconnect. Error :{}", clientErrorText(e));
    }
}

void MqttTransport::handOver(std::string topic, std::string payload) {
    auto item = std::make_shared<const Inbound>(Inbound{std::move(topic), std::move(payload)});
    // Paho's thread waits while the inbox is full; the loop only lets
    // destruction interrupt the wait.
    while (!stopping_)
        if (inbox_.putFor(item, 100ms)) return;
}

void MqttTransport::deliveryLoop() {
    while (true) {
        auto item = inbox_.take();
        if (!item) return;
        if (stopping_) continue;
        try {
            registry_.onMessage(item->topic, item->payload);
        } catch (const std::exception& e) {
            log::error("<MqttAd> Delivery failed: {}", e.what());
        }
    }
}

}  // namespace duz
