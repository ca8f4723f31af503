#pragma once
// The envelope in which an inbound bus message is handed to its consumers,
// and the queue type that carries it.
#include <memory>
#include <string>

#include "buslib/channel.h"

namespace duz {

struct Address;
struct VozuMessage;

struct Message {
    std::string Topic;                            // the topic exactly as it arrived
    std::shared_ptr<const Address> Addr;          // parsed from Topic; shared by every consumer
    std::shared_ptr<const VozuMessage> Payload;   // decoded payload; shared, read-only
};

using MessagePtr = std::shared_ptr<const Message>;
using MessageCh = Channel<MessagePtr>;

}  // namespace duz
