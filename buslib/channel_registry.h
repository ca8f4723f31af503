#pragma once
// The delivery side of the transport: registered queues with their filters,
// and the delivery of one inbound publication to every interested queue.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buslib/address.h"
#include "buslib/message.h"
#include "buslib/message_ch.h"

namespace duz {

// Which messages a queue wants. "*" in Service or Interface accepts any.
struct VozuFilter {
    std::string Topic;      // pattern for RouteIncludesTopic
    std::string Service;    // required "serv"
    std::string Interface;  // required "type"
};

class ChannelRegistry {
public:
    // How long delivery waits for one queue to take a message.
    explicit ChannelRegistry(std::chrono::milliseconds receiveChTimeout);

    // A later registration under the same name replaces the queue;
    // RegisterChannel keeps a filter stored earlier under that name.
    void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
    void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch, VozuFilter filter);

    // One inbound publication, parsed, and the queues that have yet to take it.
    struct Delivery {
        std::string topic;
        std::shared_ptr<const Address> address;
        std::shared_ptr<const VozuMessage> payload;
        std::vector<std::shared_ptr<MessageCh>> queues;  // in registration-name order
        // Each queue gets its own envelope; address and payload are shared.
        MessagePtr envelope() const { return std::make_shared<const Message>(Message{topic, address, payload}); }
    };

    // Parses the topic (a topic that does not parse is logged and dropped),
    // decodes the payload and picks the interested queues.
    std::optional<Delivery> prepare(std::string_view topic, std::string_view payload) const;
    // Hands the message to each remaining queue that takes it without
    // waiting, in order, and stops at the first that does not; true when
    // every queue has it.
    static bool offer(Delivery& delivery);
    // Hands the message to each remaining queue, waiting up to the timeout
    // per queue. The registrations are not locked meanwhile.
    void deliver(Delivery& delivery) const;
    // prepare and deliver.
    void onMessage(std::string_view topic, std::string_view payload);

private:
    // Without a filter under the name: interested in everything.
    bool isChannelInterested(const std::string& name, std::string_view topic, const Address& address,
                             const VozuMessage& message) const;

    const std::chrono::milliseconds receiveChTimeout_;
    mutable std::mutex channelRegMux_;
    std::map<std::string, std::shared_ptr<MessageCh>> subChannels_;
    std::map<std::string, VozuFilter> subFilters_;
};

}  // namespace duz
