#pragma once
// The service's connection to the hub's MQTT broker (libmosquitto): publishes
// bus messages, keeps subscriptions across reconnections and delivers inbound
// messages to registered queues through their filters.
//
// Threads: one network thread owns the connection: it connects, reconnects
// with back-off, runs libmosquitto's loop (asleep in poll until traffic, a
// keep-alive or a wake-up) and runs every libmosquitto callback. A publication
// is written to the socket by the publishing thread itself; the network thread
// only takes over what the socket could not take at once. clientMux_ keeps the
// two apart: the network thread holds it whenever libmosquitto runs there, the
// publishers while they publish.
// Inbound publications are parsed on the network thread and put straight into
// the queues that take them at once; a publication that one queue would make
// wait goes, with everything after it, through a bounded FIFO to the delivery
// thread, which waits for the queues, so arrival order is kept per queue and a
// slow queue never holds up the network thread (until the FIFO is full).
//
// Each connection gets a fresh libmosquitto client, so nothing queued on a
// lost connection is replayed on the next one: plain publications are for
// the connection at hand and are refused while there is none. Announcements
// (PublishAnnouncement) are the exception: they are kept until the broker
// acknowledges them and sent again, in order, after every (re)connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buslib/address.h"
#include "buslib/channel.h"
#include "buslib/channel_registry.h"
#include "buslib/message.h"
#include "buslib/message_ch.h"
#include "base/error.h"

struct mosquitto;
struct mosquitto_message;

namespace duz {

// The transport's waits; tests shorten them, the service keeps the defaults.
struct TransportTimings {
    std::chrono::milliseconds retryBase{1000};           // Start sleeps i*i times this after attempt i
    std::chrono::milliseconds receiveChTimeout{10000};   // per queue and message
    std::chrono::milliseconds subscribeTimeout{20000};   // for the broker's SUBACK
    std::size_t inboxCapacity = 256;                     // publications waiting for delivery
    std::chrono::milliseconds connectTimeout{30000};     // one attempt, up to the CONNACK
    std::chrono::milliseconds reconnectMin{1000};        // back-off after a loss, doubled per failure...
    std::chrono::milliseconds reconnectMax{600000};      // ...up to this
    std::chrono::milliseconds stopFlush{1000};           // Stop's wait for queued packets to be written
};

// TLS files; all empty means the system's CA store. Paths, empty for unused.
struct MqttTlsFiles {
    std::string caFile;    // trust only this CA (PEM)
    std::string certFile;  // client certificate (PEM), with keyFile
    std::string keyFile;   // its unencrypted private key (PEM)
};

// Why a topic cannot be published on: empty, longer than 65,535 bytes, not
// UTF-8 (or with control characters, which the client library refuses), a
// NUL or a wildcard; nullopt when it can.
std::optional<std::string> TopicError(const std::string& topic);

class MqttTransport {
public:
    ~MqttTransport();
    MqttTransport(const MqttTransport&) = delete;
    MqttTransport& operator=(const MqttTransport&) = delete;

    // Connects with up to startFailRetryCount - 1 attempts, sleeping i*i
    // seconds after failed attempt i; returns the last attempt's error. From
    // then on the network thread keeps or restores the connection.
    MaybeError Start();
    // Ends the connection with a DISCONNECT (after waiting at most stopFlush
    // for queued publications to be written and acknowledged) and stops both
    // threads; no callback or
    // delivery runs once it has returned. Idempotent; the destructor calls it.
    void Stop();
    // Subscribes with subQos, waiting for the broker's answer; a topic is
    // replayed after every reconnection once it succeeded, or when it was
    // asked for while disconnected. The empty topic is a no-op.
    MaybeError Subscribe(const std::string& topic);
    void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
    void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch, VozuFilter filter);
    // Encodes and hands the message to the connection (QoS pubQos, no
    // retain) without waiting for delivery. Fails on an encoding error, a
    // topic that cannot be published on (TopicError), or while disconnected:
    // nothing is kept for a later connection.
    MaybeError Publish(Address& address, const VozuMessage& message);
    MaybeError PublishToTopic(const std::string& topic, const VozuMessage& message);
    // Publishes the response on the request's "resp_to"; fails at once when
    // the request names none or names a topic that cannot be published on.
    MaybeError RespondToRequest(const VozuMessage& request, const VozuMessage& response);
    // Like Publish, but the message is kept until the broker acknowledges it
    // and sent again after each (re)connection until then, in the order of
    // the calls. Fails only on an encoding error or a bad topic.
    MaybeError PublishAnnouncement(Address& address, const VozuMessage& message);

    bool IsConnected() const;

private:
    friend std::shared_ptr<MqttTransport> NewMqttTransport(const std::string&, const std::string&,
                                                           const std::string&, const std::string&, bool,
                                                           std::uint8_t, std::uint8_t, TransportTimings,
                                                           MqttTlsFiles);
    MqttTransport(const std::string& uri, const std::string& clientId, const std::string& user,
                  const std::string& password, bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                  TransportTimings timings, MqttTlsFiles tls);

    struct Inbound {
        std::string topic;
        std::string payload;
    };
    using Delivery = ChannelRegistry::Delivery;
    struct Announcement {
        std::string topic;
        std::string bytes;
        std::optional<int> mid;  // of its sending on the current connection
    };
    struct Broker {
        bool tls = false;
        std::string host;
        int port = 0;
    };

    MaybeError publishBytes(const std::string& topic, const std::string& bytes);
    // Network thread.
    void networkLoop();
    MaybeError connectOnce();
    MaybeError newClient();
    MaybeError configure(mosquitto* client);
    void runConnection();
    int serviceOnce(std::chrono::milliseconds wait);
    void wake();
    void sendAnnouncementsLocked();
    void replaySubscriptionsLocked();
    // libmosquitto callbacks, on the network thread with clientMux_ held.
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    // Network thread, outside clientMux_: what the last loop received.
    void deliverReceived();
    void deliveryLoop();

    const TransportTimings timings_;
    const std::uint8_t subQos_;
    const std::uint8_t pubQos_;
    const int startFailRetryCount_ = 10;
    const std::string clientId_, user_, password_;
    const bool cleanSession_;
    const MqttTlsFiles tls_;
    Result<Broker> broker_;

    // The client of the current connection: replaced only by the network
    // thread, and only while it holds clientMux_. Other threads use it only
    // while connected_, and hold clientMux_ meanwhile; the network thread
    // holds it for every libmosquitto call once the connection may be up.
    // It also guards announcements_. Lock order: clientMux_, then subsMux_.
    std::mutex clientMux_;
    mosquitto* client_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<int> unacked_{0};  // QoS 1 and 2 publications of the current client not yet acknowledged
    int wakeFd_ = -1;  // eventfd: wakes the network thread for unwritten packets and Stop

    // The network thread's orders and its answers to Start's attempts.
    std::mutex stateMux_;
    std::condition_variable stateCv_;
    bool attemptRequested_ = false;
    std::optional<MaybeError> attemptResult_;
    bool automatic_ = false;  // reconnect on its own: after Start gave up or after the first loss
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};

    // Per connection attempt, on the network thread: the CONNACK's code and
    // the client library's last error line.
    std::optional<int> connack_;
    std::mutex logMux_;  // guards the two below
    std::string libraryError_;
    int lastErrno_ = 0;

    std::mutex subMutex_;  // one Subscribe at a time
    std::mutex subsMux_;   // guards subs_ and the SUBACK bookkeeping (never held while waiting)
    std::condition_variable subackCv_;
    std::map<std::string, std::uint8_t> subs_;
    std::map<int, std::optional<bool>> subacks_;  // mid -> granted, once answered
    std::map<int, std::vector<std::string>> replays_;  // mid -> topics replayed after a connection

    std::deque<Announcement> announcements_;  // guarded by clientMux_

    ChannelRegistry registry_;
    std::vector<Inbound> received_;  // network thread: publications of the current loop
    // Deliveries handed to the delivery thread and not finished: while there
    // is one, later publications queue behind it.
    std::atomic<std::size_t> pendingDeliveries_{0};
    Channel<std::shared_ptr<Delivery>> inbox_;
    std::atomic<bool> stopDelivery_{false};
    std::thread networkThread_;
    std::thread deliveryThread_;
};

// A new, unconnected transport. Timings default to the production values.
// URIs: tcp:// and mqtt:// (port 1883 by default), ssl:// and mqtts:// (TLS,
// 8883 by default, server certificate and host name verified).
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& uri, const std::string& clientId,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                TransportTimings timings = {}, MqttTlsFiles tls = {});

}  // namespace duz
