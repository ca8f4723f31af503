#pragma once
// The delivery side of the transport: registered queues with their filters,
// and the delivery of one inbound publication to every interested queue.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

    // Parses the topic (a topic that does not parse is logged and dropped),
    // decodes the payload and hands the message to each interested queue,
    // waiting up to the timeout per queue. Holds channelRegMux throughout.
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
