#pragma once
// The service's connection to the hub's MQTT broker (Paho MQTT C++): publishes
// bus messages, keeps subscriptions across reconnections and delivers inbound
// messages to registered queues through their filters.
//
// Threads: Paho's callbacks only hand work over. Inbound publications go
// through a bounded FIFO (Paho's thread waits while it is full) to the
// transport's own delivery thread, which parses, filters and puts them into
// the queues, one message at a time in arrival order. Nothing waits on a token
// inside a Paho callback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "buslib/address.h"
#include "buslib/channel.h"
#include "buslib/channel_registry.h"
#include "buslib/message.h"
#include "buslib/message_ch.h"
#include "base/error.h"

namespace mqtt {
class async_client;
class connect_options;
}  // namespace mqtt

namespace duz {

// The transport's waits; tests shorten them, the service keeps the defaults.
struct TransportTimings {
    std::chrono::milliseconds retryBase{1000};           // Start sleeps i*i times this after attempt i
    std::chrono::milliseconds receiveChTimeout{10000};   // per queue and message
    std::chrono::milliseconds subscribeTimeout{20000};   // for the broker's SUBACK
    std::size_t inboxCapacity = 256;                     // publications waiting for delivery
};

class MqttTransport {
public:
    ~MqttTransport();
    MqttTransport(const MqttTransport&) = delete;
    MqttTransport& operator=(const MqttTransport&) = delete;

    // Connects with up to startFailRetryCount - 1 attempts, sleeping i*i
    // seconds after failed attempt i; returns the last attempt's error.
    MaybeError Start();
    // Subscribes with subQos, waiting for the broker's answer; a topic is
    // replayed after every reconnection only once it succeeded. The empty
    // topic is a no-op.
    MaybeError Subscribe(const std::string& topic);
    void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
    void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch, VozuFilter filter);
    // Encodes and hands the message to the client (QoS pubQos, no retain)
    // without waiting for delivery. Fails on an encoding error, a topic that
    // cannot be published on (empty, or with a wildcard or NUL), or when the
    // client refuses it at once (e.g. while disconnected).
    MaybeError Publish(Address& address, const VozuMessage& message);
    MaybeError PublishToTopic(const std::string& topic, const VozuMessage& message);
    // Publishes the response on the request's "resp_to"; fails at once when
    // the request names none.
    MaybeError RespondToRequest(const VozuMessage& request, const VozuMessage& response);

    bool IsConnected() const;

    // Ends the broker connection with a DISCONNECT and stops the transport's
    // threads; no callback runs after it returns, and later publications
    // fail. Idempotent.
    void Stop();

private:
    friend std::shared_ptr<MqttTransport> NewMqttTransport(const std::string&, const std::string&,
                                                           const std::string&, const std::string&, bool,
                                                           std::uint8_t, std::uint8_t, TransportTimings);
    MqttTransport(const std::string& uri, const std::string& clientId, const std::string& user,
                  const std::string& password, bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                  TransportTimings timings);

    struct Inbound {
        std::string topic;
        std::string payload;
    };
    class ReplayListener;

    MaybeError publishBytes(const std::string& topic, const std::string& bytes);
    // Paho callbacks.
    void onConnect();
    void onConnectionLost(const std::string& cause);
    void armAutomaticReconnect();
    void handOver(std::string topic, std::string payload);
    void deliveryLoop();

    const TransportTimings timings_;
    const std::uint8_t subQos_;
    const std::uint8_t pubQos_;
    const int startFailRetryCount_ = 10;
    std::unique_ptr<mqtt::connect_options> mqttOptions_;          // Start's attempts: no automatic reconnect
    std::unique_ptr<mqtt::connect_options> reconnectOptions_;     // from the first loss on: automatic reconnect
    std::unique_ptr<mqtt::async_client> client_;

    std::mutex subMutex_;  // one Subscribe at a time
    std::mutex subsMux_;   // guards subs_ (never held while waiting)
    std::map<std::string, std::uint8_t> subs_;

    ChannelRegistry registry_;
    Channel<std::shared_ptr<const Inbound>> inbox_;
    std::unique_ptr<ReplayListener> replayListener_;
    std::atomic<bool> reconnectArmed_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> inCallback_{0};
    std::once_flag stopOnce_;
    std::thread deliveryThread_;
};

// A new, unconnected transport. Timings default to the production values.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& uri, const std::string& clientId,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                TransportTimings timings = {});

}  // namespace duz
