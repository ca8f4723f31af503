#pragma once
// The single consumer of inbound bus commands: answers the hub's
// app-management commands and hands battery commands and new battery settings
// to the battery side.
#include <memory>
#include <string>
#include <thread>

#include "base/task_progress.h"
#include "buslib/message.h"
#include "buslib/message_ch.h"
#include "client/client.h"
#include "model/configs.h"
#include "model/lifecycle.h"

namespace duz {

class MqttTransport;

using ConfigurationCh = Channel<client::DuzezOriduConfig>;

class FromVozuRouter {
public:
    FromVozuRouter(std::shared_ptr<MqttTransport> transport, std::shared_ptr<Lifecycle> lifecycle,
                   std::shared_ptr<Configs> configs);
    // Stops the routing task.
    ~FromVozuRouter();
    FromVozuRouter(const FromVozuRouter&) = delete;
    FromVozuRouter& operator=(const FromVozuRouter&) = delete;

    // Subscribes to the adapter's command topics and starts the routing task.
    void Start(std::shared_ptr<MessageCh> handlingCh, std::shared_ptr<ConfigurationCh> configurationCh);
    // Lets the command in hand finish, drops the ones still queued and ends
    // the routing task. Idempotent.
    void Stop();
    // Idle while waiting for a command; busy while handling one.
    const TaskProgress& progress() const { return progress_; }

    // Handles one inbound message.
    void routeVozuMessage(const MessagePtr& msg);

    static constexpr std::size_t kInboundCapacity = 5;

private:
    void route(const Message& msg);
    void appCommand(const Message& msg);
    void login(const Message& msg);
    void setTokens(const Message& msg);
    void answerAuth(const Message& msg, bool complete);
    void getManifest(const Message& msg);
    void extendedSet(const Message& msg);
    void setLogLevel(const Message& msg);
    void reply(const Message& request, const std::string& type, ObjectValue value);

    std::shared_ptr<MessageCh> inboundMsgCh;
    std::shared_ptr<MqttTransport> mqt;
    std::shared_ptr<Lifecycle> appLifecycle;
    std::shared_ptr<Configs> configs;
    std::shared_ptr<MessageCh> handlingCh_;
    std::shared_ptr<ConfigurationCh> configurationCh_;
    TaskProgress progress_{"Router"};
    std::thread task_;
};

std::shared_ptr<FromVozuRouter> NewFromVozuRouter(std::shared_ptr<MqttTransport> transport,
                                                  std::shared_ptr<Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs);

// A message record with its field names ("&{Type:... Service:... }"); the
// value is left out when `withValue` is false.
std::string describeWithNames(const VozuMessage& m, bool withValue);
// An address record with its field names.
std::string describeWithNames(const Address& a);

}  // namespace duz
