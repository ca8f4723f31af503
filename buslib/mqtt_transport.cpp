#include "buslib/mqtt_transport.h"
#include "base/thread_name.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace duz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
constexpr int kRefusedSubscription = 0x80;
// The system's CA certificates (Debian's ca-certificates), used when no CA
// file is configured.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

std::string mqttError(int rc, int savedErrno = 0) {
    if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) return "MQTT error: " + std::string(std::strerror(savedErrno));
    return "MQTT error: " + std::string(mosquitto_strerror(rc));
}

int milliseconds(std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, INT_MAX));
}

// A private key with a passphrase cannot be used by a service: answer the
// prompt OpenSSL would otherwise show on the terminal with no passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

// What no publication may carry, checked before anything is queued.
MaybeError publicationError(const std::string& topic, const std::string& bytes) {
    if (auto why = TopicError(topic)) return Error{"not a topic to publish on: " + *why};
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Error{mqttError(MOSQ_ERR_PAYLOAD_SIZE)};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> TopicError(const std::string& topic) {
    if (topic.empty()) return "empty topic";
    if (topic.size() > 65535) return "topic longer than 65535 bytes";
    if (topic.find('\0') != std::string::npos) return "NUL in topic";
    if (topic.find_first_of("+#") != std::string::npos) return "wildcard in topic";
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "topic not valid UTF-8 or with control characters";
    return std::nullopt;
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& uri, const std::string& clientId,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                TransportTimings timings, MqttTlsFiles tls) {
    return std::shared_ptr<MqttTransport>(
        new MqttTransport(uri, clientId, user, password, cleanSession, subQos, pubQos, timings, std::move(tls)));
}

namespace {

// tcp://host:port, mqtt://, ssl://, mqtts://; [v6]:port; a path is ignored.
Result<std::tuple<bool, std::string, int>> parseBrokerUri(const std::string& uri) {
    auto bad = [&](const std::string& why) {
        return Result<std::tuple<bool, std::string, int>>{{}, Error{"broker URI \"" + uri + "\": " + why}};
    };
    auto sep = uri.find("://");
    if (sep == std::string::npos) return bad("no scheme (tcp://, mqtt://, ssl:// or mqtts://)");
    std::string scheme = uri.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    bool tls;
    if (scheme == "tcp" || scheme == "mqtt") tls = false;
    else if (scheme == "ssl" || scheme == "mqtts") tls = true;
    else return bad("unsupported scheme");
    std::string rest = uri.substr(sep + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return bad("unclosed [");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return bad("text after ]");
            port = rest.substr(close + 2);
        }
    } else {
        auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty()) return bad("no host");
    int number = tls ? 8883 : 1883;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return bad("bad port");
        number = std::stoi(port);
        if (number < 1 || number > 65535) return bad("bad port");
    }
    return {{tls, host, number}, std::nullopt};
}

}  // namespace

MqttTransport::MqttTransport(const std::string& uri, const std::string& clientId, const std::string& user,
                             const std::string& password, bool cleanSession, std::uint8_t subQos,
                             std::uint8_t pubQos, TransportTimings timings, MqttTlsFiles tls)
    : timings_(timings),
      subQos_(subQos),
      pubQos_(pubQos),
      clientId_(clientId),
      user_(user),
      password_(password),
      cleanSession_(cleanSession),
      tls_(std::move(tls)),
      registry_(timings.receiveChTimeout),
      inbox_(timings.inboxCapacity) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    auto parsed = parseBrokerUri(uri);
    broker_.error = parsed.error;
    if (parsed.ok()) broker_.value = {std::get<0>(parsed.value), std::get<1>(parsed.value), std::get<2>(parsed.value)};
    deliveryThread_ = std::thread([this] {
        nameThisThread("duz-delivery");
        deliveryLoop();
    });
    networkThread_ = std::thread([this] {
        nameThisThread("duz-mqtt");
        networkLoop();
    });
}

MqttTransport::~MqttTransport() { Stop(); }

void MqttTransport::Stop() {
    if (stopped_.exchange(true)) return;
    {
        std::lock_guard lock(stateMux_);
        stopping_ = true;
    }
    stateCv_.notify_all();
    subackCv_.notify_all();
    wake();
    // Nothing more is delivered: a hand-off waiting for room gives up, and
    // the delivery thread drops what is still queued and ends.
    stopDelivery_ = true;
    inbox_.close();
    if (networkThread_.joinable() && networkThread_.get_id() != std::this_thread::get_id()) networkThread_.join();
    if (deliveryThread_.joinable() && deliveryThread_.get_id() != std::this_thread::get_id()) deliveryThread_.join();
    std::lock_guard lock(clientMux_);
    if (client_) mosquitto_destroy(client_);
    client_ = nullptr;
    connected_ = false;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

bool MqttTransport::IsConnected() const { return connected_; }

MaybeError MqttTransport::Start() {
    log::info("<MqttAd> Connecting to MQTT broker ");
    MaybeError last;
    for (int i = 1; i < startFailRetryCount_; ++i) {
        if (connected_) return std::nullopt;
        {
            std::unique_lock lock(stateMux_);
            if (stopping_) return Error{"transport stopped"};
            attemptResult_.reset();
            attemptRequested_ = true;
            stateCv_.notify_all();
            stateCv_.wait(lock, [&] { return attemptResult_.has_value() || stopping_; });
            if (!attemptResult_) return Error{"transport stopped"};
            last = *attemptResult_;
        }
        if (!last) return std::nullopt;
        log::info("<MqttAd> Connection failed , retrying after {} sec.... ", i * i);
        std::this_thread::sleep_for(timings_.retryBase * (i * i));
    }
    // The service goes on without the broker; from here on the network
    // thread keeps trying, so a broker that comes up later is found.
    {
        std::lock_guard lock(stateMux_);
        automatic_ = true;
    }
    stateCv_.notify_all();
    return last;
}

void MqttTransport::networkLoop() {
    std::unique_lock lock(stateMux_);
    auto backoff = timings_.reconnectMin;
    std::optional<Clock::time_point> next;  // of the next automatic attempt
    for (;;) {
        while (!stopping_ && !attemptRequested_) {
            if (!automatic_) {
                stateCv_.wait(lock);
            } else if (!next) {
                next = Clock::now();
            } else if (Clock::now() >= *next) {
                break;
            } else {
                stateCv_.wait_until(lock, *next);
            }
        }
        if (stopping_) return;
        const bool requested = attemptRequested_;
        attemptRequested_ = false;
        lock.unlock();
        MaybeError err = connectOnce();
        lock.lock();
        if (requested) {
            attemptResult_ = err;
            stateCv_.notify_all();
        }
        if (err) {
            if (!requested) {
                log::warning("<MqttAd> Can't connect to broker, next attempt in {} ms: {}", backoff.count(), err->text);
                next = Clock::now() + backoff;
                backoff = std::min(backoff * 2, timings_.reconnectMax);
            }
            continue;
        }
        backoff = timings_.reconnectMin;
        lock.unlock();
        runConnection();
        lock.lock();
        // The first loss arms automatic reconnection (after a successful
        // Start, nothing else has).
        automatic_ = true;
        next = Clock::now() + backoff;
    }
}

MaybeError MqttTransport::newClient() {
    // Made and set up first, then swapped in: clientMux_ is never held while
    // libmosquitto takes its own locks for the setting up.
    mosquitto* fresh = mosquitto_new(clientId_.c_str(), cleanSession_, this);
    if (!fresh) return Error{"MQTT error: can't create the client: " + std::string(std::strerror(errno))};
    auto err = configure(fresh);
    mosquitto* old;
    {
        std::lock_guard lock(clientMux_);
        old = client_;
        client_ = fresh;
        unacked_ = 0;
    }
    if (old) mosquitto_destroy(old);
    return err;
}

MaybeError MqttTransport::configure(mosquitto* client) {
    // Not mosquitto_threaded_set: unthreaded, libmosquitto writes a new packet
    // to the socket in the publishing thread at once (unless called from one
    // of its callbacks), which spares a hand-off to the network thread.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Without Nagle's algorithm: a small report is not held back waiting for
    // the ACK of the previous one (libmosquitto sets it on every socket).
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client, &MqttTransport::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttTransport::onDisconnect);
    mosquitto_message_callback_set(client, &MqttTransport::onMessage);
    mosquitto_publish_callback_set(client, &MqttTransport::onPublish);
    mosquitto_subscribe_callback_set(client, &MqttTransport::onSubscribe);
    mosquitto_log_callback_set(client, &MqttTransport::onLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!user_.empty()) rc = mosquitto_username_pw_set(client, user_.c_str(), password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Error{mqttError(rc)};
    if (broker_.value.tls) {
        const bool ownCa = !tls_.caFile.empty();
        auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
        rc = mosquitto_tls_set(client, path(tls_.caFile), ownCa ? nullptr : kSystemCaPath, path(tls_.certFile),
                               path(tls_.keyFile), noPassphrase);
        if (rc != MOSQ_ERR_SUCCESS)
            return Error{mqttError(rc) + " (TLS files: CA \"" + tls_.caFile + "\", certificate \"" + tls_.certFile +
                         "\", key \"" + tls_.keyFile + "\")"};
        if (!ownCa) mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        // Verifies the server's host name against its certificate.
        mosquitto_tls_insecure_set(client, false);
    }
    return std::nullopt;
}

MaybeError MqttTransport::connectOnce() {
    if (broker_.error) return broker_.error;
    if (auto err = newClient()) return err;
    connack_.reset();
    {
        std::lock_guard lock(logMux_);
        libraryError_.clear();
        lastErrno_ = 0;
    }
    auto failure = [&](int rc) {
        std::lock_guard lock(logMux_);
        std::string text = connack_ && *connack_ != 0 ? "MQTT error: " + std::string(mosquitto_connack_string(*connack_))
                                                      : mqttError(rc, lastErrno_);
        if (!libraryError_.empty()) text += " (" + libraryError_ + ")";
        return Error{text};
    };
    errno = 0;
    int rc = mosquitto_connect_async(client_, broker_.value.host.c_str(), broker_.value.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        lastErrno_ = errno;
        return failure(rc);
    }
    const auto deadline = Clock::now() + timings_.connectTimeout;
    while (!connack_) {
        if (stopping_) return Error{"transport stopped"};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return Error{"MQTT error: no answer from the broker in time"};
        // Short waits: a TLS handshake step that poll cannot see coming is
        // taken up by the next loop at the latest.
        rc = serviceOnce(std::min<std::chrono::milliseconds>(left, 100ms));
        if (rc != MOSQ_ERR_SUCCESS) {
            if (lastErrno_ == 0) lastErrno_ = errno;
            return failure(rc);
        }
    }
    if (*connack_ != 0) return failure(MOSQ_ERR_CONN_REFUSED);
    return std::nullopt;
}

void MqttTransport::wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

// Sleeps until the broker's socket or wake() needs attention, or the wait is
// over, then lets libmosquitto do its work without waiting, and delivers what
// came in. libmosquitto's own wake-up (a socket pair) is not reachable from
// outside.
int MqttTransport::serviceOnce(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{-1, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    {
        std::lock_guard lock(clientMux_);
        fds[0].fd = mosquitto_socket(client_);
        if (mosquitto_want_write(client_)) fds[0].events |= POLLOUT;
    }
    if (::poll(fds, 2, milliseconds(wait)) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
    }
    int rc;
    {
        std::lock_guard lock(clientMux_);
        rc = mosquitto_loop(client_, 0, 1);
    }
    // Acknowledge what was read at once rather than after the kernel's
    // delayed-ACK wait: a broker with Nagle's algorithm on (mosquitto's
    // default) holds its next small packet to us until that ACK comes. Linux
    // clears the flag again by itself, hence after every read.
    if ((fds[0].revents & POLLIN) && fds[0].fd >= 0) {
        int one = 1;
        (void)::setsockopt(fds[0].fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    deliverReceived();
    return rc;
}

void MqttTransport::runConnection() {
    // A third of the keep-alive: the PINGREQ libmosquitto sends when one is
    // due goes out well before the broker gives up (1.5 keep-alives).
    constexpr auto idleWait = std::chrono::milliseconds(kKeepAliveSeconds * 1000 / 3);
    while (!stopping_ && mosquitto_socket(client_) >= 0)
        if (serviceOnce(idleWait) != MOSQ_ERR_SUCCESS) break;
    if (stopping_ && mosquitto_socket(client_) >= 0) {
        // The DISCONNECT waits until every publication is acknowledged:
        // libmosquitto closes the socket right after writing it, and a socket
        // closed with acknowledgements still unread is reset, which makes the
        // broker drop whatever it had not read yet.
        const auto deadline = Clock::now() + timings_.stopFlush;
        bool disconnecting = false;
        while (mosquitto_socket(client_) >= 0) {
            if (!disconnecting) {
                std::lock_guard lock(clientMux_);
                if (unacked_ == 0 && !mosquitto_want_write(client_)) {
                    // Publishers are refused from here on.
                    connected_ = false;
                    mosquitto_disconnect(client_);
                    disconnecting = true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) break;
            if (serviceOnce(disconnecting ? left : std::min<std::chrono::milliseconds>(left, 10ms)) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    connected_ = false;
}

void MqttTransport::onConnect(mosquitto*, void* self, int rc) {
    auto* t = static_cast<MqttTransport*>(self);
    t->connack_ = rc;
    if (rc != 0 || t->stopping_) return;
    log::info("<MqttAd> Connection established with MQTT broker .");
    // Connected and subscriptions replayed in one step: a Subscribe that
    // sees no connection records its topic before the replay reads them.
    {
        std::lock_guard subsLock(t->subsMux_);
        t->connected_ = true;
        t->replaySubscriptionsLocked();
    }
    t->sendAnnouncementsLocked();
}

void MqttTransport::onDisconnect(mosquitto*, void* self, int rc) {
    auto* t = static_cast<MqttTransport*>(self);
    int savedErrno = errno;
    {
        std::lock_guard lock(t->logMux_);
        if (t->lastErrno_ == 0) t->lastErrno_ = savedErrno;
    }
    const bool wasConnected = t->connected_.exchange(false);
    // Sent on a connection that is gone: sent again on the next one.
    for (auto& a : t->announcements_) a.mid.reset();
    {
        std::lock_guard lock(t->subsMux_);
        t->replays_.clear();
    }
    t->subackCv_.notify_all();
    if (wasConnected && !t->stopping_)
        log::error("<MqttAd> Connection lost with MQTT broker . Error : {}", mqttError(rc, savedErrno));
}

void MqttTransport::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* t = static_cast<MqttTransport*>(self);
    if (!m || !m->topic) return;
    // Delivered once the loop is over and clientMux_ is free: a delivery
    // may wait for room.
    t->received_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen))});
}

void MqttTransport::onPublish(mosquitto*, void* self, int mid) {
    auto* t = static_cast<MqttTransport*>(self);
    // QoS 0 has nothing to acknowledge (libmosquitto calls this once it is
    // written, then possibly on the publishing thread).
    if (t->pubQos_ == 0) return;
    --t->unacked_;
    auto& list = t->announcements_;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Announcement& a) { return a.mid == mid; }),
               list.end());
}

void MqttTransport::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* t = static_cast<MqttTransport*>(self);
    std::vector<std::string> refused;
    {
        std::lock_guard lock(t->subsMux_);
        if (auto it = t->subacks_.find(mid); it != t->subacks_.end()) {
            it->second = count > 0 && granted[0] < kRefusedSubscription;
        } else if (auto r = t->replays_.find(mid); r != t->replays_.end()) {
            for (int i = 0; i < count && i < static_cast<int>(r->second.size()); ++i)
                if (granted[i] >= kRefusedSubscription) refused.push_back(r->second[static_cast<std::size_t>(i)]);
            t->replays_.erase(r);
        }
    }
    t->subackCv_.notify_all();
    for (const auto& topic : refused)
        log::error("Can't subscribe. Error :MQTT error [128]: subscription refused by the broker ({})", topic);
}

void MqttTransport::onLog(mosquitto*, void* self, int level, const char* text) {
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
    auto* t = static_cast<MqttTransport*>(self);
    log::debug("<MqttAd> libmosquitto: {}", text);
    std::lock_guard lock(t->logMux_);
    if (t->libraryError_.size() < 1000) {
        if (!t->libraryError_.empty()) t->libraryError_ += "; ";
        t->libraryError_ += text;
    }
}

void MqttTransport::replaySubscriptionsLocked() {
    std::map<std::uint8_t, std::vector<std::string>> byQos;
    for (const auto& [topic, q] : subs_) byQos[q].push_back(topic);
    for (auto& [q, topics] : byQos) {
        std::vector<char*> names;
        for (auto& topic : topics) names.push_back(topic.data());
        int mid = 0;
        // Never wait here: the SUBACK arrives on this very thread.
        int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(names.size()), names.data(), q, 0,
                                              nullptr);
        if (rc != MOSQ_ERR_SUCCESS) log::error("Can't subscribe. Error :{}", mqttError(rc));
        else replays_[mid] = std::move(topics);
    }
}

MaybeError MqttTransport::Subscribe(const std::string& topic) {
    if (topic.empty()) return std::nullopt;
    std::lock_guard lock(subMutex_);
    log::debug("<MqttAd> Subscribing to topic:{}", topic);
    auto refusedNow = [&](const std::string& text) {
        log::error("<MqttAd> Can't subscribe. Error :{}", text);
        return Error{text};
    };
    if (topic.find('\0') != std::string::npos || mosquitto_sub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS)
        return refusedNow(mqttError(MOSQ_ERR_INVAL));
    int mid = 0;
    int rc;
    {
        std::lock_guard clientLock(clientMux_);
        std::lock_guard subsLock(subsMux_);
        rc = connected_ ? mosquitto_subscribe(client_, &mid, topic.c_str(), subQos_) : MOSQ_ERR_NO_CONN;
        if (rc == MOSQ_ERR_SUCCESS) {
            subacks_[mid] = std::nullopt;
            if (mosquitto_want_write(client_)) wake();
        }
        // Not refused, only not connected yet: the subscription is made when
        // the connection comes, or the service would stay deaf.
        if (rc == MOSQ_ERR_NO_CONN) subs_[topic] = subQos_;
    }
    if (rc != MOSQ_ERR_SUCCESS) return refusedNow(mqttError(rc));

    std::unique_lock subsLock(subsMux_);
    bool answered = subackCv_.wait_for(subsLock, timings_.subscribeTimeout,
                                       [&] { return subacks_[mid].has_value() || stopping_; });
    std::optional<bool> granted = subacks_[mid];
    subacks_.erase(mid);
    if (!answered || !granted) {
        subsLock.unlock();
        log::error("<MqttAd> Subscribe operation timed out");
        return Error{"subscribe timed out"};
    }
    if (!*granted) {
        subsLock.unlock();
        return refusedNow("MQTT error [128]: subscription refused by the broker");
    }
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

MaybeError MqttTransport::PublishAnnouncement(Address& address, const VozuMessage& message) {
    auto encoded = message.SerializeToJson();
    std::string topic = address.Serialize();
    if (encoded.error) return encoded.error;
    if (auto err = publicationError(topic, encoded.value)) return err;
    std::lock_guard lock(clientMux_);
    announcements_.push_back({std::move(topic), std::move(encoded.value), std::nullopt});
    if (connected_) sendAnnouncementsLocked();
    return std::nullopt;
}

// With clientMux_ held.
void MqttTransport::sendAnnouncementsLocked() {
    for (auto& a : announcements_) {
        if (a.mid) continue;
        log::trace("<MqttAd> Publishing msg to topic:{}", a.topic);
        int mid = 0;
        int rc = mosquitto_publish(client_, &mid, a.topic.c_str(), static_cast<int>(a.bytes.size()), a.bytes.data(),
                                   pubQos_, false);
        if (rc != MOSQ_ERR_SUCCESS) return;  // sent again on the next connection
        // QoS 0 has no acknowledgement: handed over is all there is.
        if (pubQos_ == 0) {
            a.mid = -1;
        } else {
            a.mid = mid;
            ++unacked_;
        }
    }
    if (mosquitto_want_write(client_)) wake();
    if (pubQos_ == 0)
        announcements_.erase(std::remove_if(announcements_.begin(), announcements_.end(),
                                            [](const Announcement& a) { return a.mid == -1; }),
                             announcements_.end());
}

MaybeError MqttTransport::publishBytes(const std::string& topic, const std::string& bytes) {
    if (auto err = publicationError(topic, bytes)) return err;
    log::trace("<MqttAd> Publishing msg to topic:{}", topic);
    const auto noConnection = [] { return Error{mqttError(MOSQ_ERR_NO_CONN)}; };
    if (!connected_) return noConnection();  // without waiting for a connection attempt's loop
    std::lock_guard lock(clientMux_);
    if (!connected_) return noConnection();
    int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), pubQos_,
                               false);
    if (rc != MOSQ_ERR_SUCCESS) return Error{mqttError(rc)};
    if (pubQos_ > 0) ++unacked_;
    // Written here unless the socket is full: then the network thread
    // writes the rest when the socket takes it.
    if (mosquitto_want_write(client_)) wake();
    return std::nullopt;
}

void MqttTransport::deliverReceived() {
    for (auto& in : received_) {
        if (stopDelivery_) break;
        try {
            auto delivery = registry_.prepare(in.topic, in.payload);
            if (!delivery) continue;
            // Straight into the queues while nothing waits in the inbox
            // before it; what a queue does not take at once goes to the
            // delivery thread, and everything after it too.
            if (pendingDeliveries_ == 0 && ChannelRegistry::offer(*delivery)) continue;
            ++pendingDeliveries_;
            // Waits while the inbox is full; Stop closes the inbox, which
            // ends the wait.
            inbox_.put(std::make_shared<Delivery>(std::move(*delivery)));
        } catch (const std::exception& e) {
            log::error("<MqttAd> Delivery failed: {}", e.what());
        }
    }
    received_.clear();
}

void MqttTransport::deliveryLoop() {
    while (true) {
        auto item = inbox_.take();
        if (!item) return;
        if (!stopDelivery_) {
            try {
                registry_.deliver(*item);
            } catch (const std::exception& e) {
                log::error("<MqttAd> Delivery failed: {}", e.what());
            }
        }
        --pendingDeliveries_;
    }
}

}  // namespace duz
