/*
 * Routes each inbound publication to the registered queues whose filters accept it. prepare parses
 * the topic and payload once and lists the interested queues under the registry lock. offer then
 * hands the message over without waiting, and deliver waits up to the timeout per queue. Every
 * queue gets its own envelope, which shares one parsed address and payload.
 */
#include "buslib/channel_registry.h"

#include "buslib/utils/utils.h"
#include "base/log.h"

namespace duz {

ChannelRegistry::ChannelRegistry(std::chrono::milliseconds receiveChTimeout) : receiveChTimeout_(receiveChTimeout) {}

void ChannelRegistry::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
    std::lock_guard lock(channelRegMux_);
    subChannels_[name] = std::move(ch);
}

void ChannelRegistry::RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                                VozuFilter filter) {
    std::lock_guard lock(channelRegMux_);
    subChannels_[name] = std::move(ch);
    subFilters_[name] = std::move(filter);
}

// Example: Topic pattern matching, Service "*" and Interface "cmd.x" accept any service but only
// messages whose "type" is "cmd.x".
bool ChannelRegistry::isChannelInterested(const std::string& name, std::string_view topic, const Address&,
                                          const VozuMessage& message) const {
    auto it = subFilters_.find(name);
    if (it == subFilters_.end()) return true;
    const VozuFilter& f = it->second;
    return RouteIncludesTopic(f.Topic, topic) && (f.Service == "*" || f.Service == message.Service) &&
           (f.Interface == "*" || f.Interface == message.Type);
}

std::optional<ChannelRegistry::Delivery> ChannelRegistry::prepare(std::string_view topic,
                                                                  std::string_view payload) const {
    log::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto parsed = NewAddressFromString(topic);
    if (parsed.error) {
        log::error("<MqttAd> Error processing address :{}", parsed.error->text);
        return std::nullopt;
    }
    auto address = std::make_shared<const Address>(std::move(parsed.value));
    std::shared_ptr<const VozuMessage> payloadMsg = NewMessageFromBytes(payload);

    Delivery delivery{std::string(topic), std::move(address), std::move(payloadMsg), {}};
    // The lock covers only the choice of queues, so registrations can change while the message is
    // being handed over.
    std::lock_guard lock(channelRegMux_);
    for (const auto& [name, ch] : subChannels_)
        if (ch && isChannelInterested(name, topic, *delivery.address, *delivery.payload)) delivery.queues.push_back(ch);
    return delivery;
}

bool ChannelRegistry::offer(Delivery& delivery) {
    auto& queues = delivery.queues;
    std::size_t taken = 0;
    while (taken < queues.size() && queues[taken]->tryPut(delivery.envelope())) ++taken;
    // Only the queues that accepted the message are removed. The rest stay in their original
    // order.
    queues.erase(queues.begin(), queues.begin() + static_cast<std::ptrdiff_t>(taken));
    return queues.empty();
}

void ChannelRegistry::deliver(Delivery& delivery) const {
    for (const auto& ch : delivery.queues) {
        // A closed queue belongs to a consumer that has stopped: nothing was waited for.
        if (!ch->putFor(delivery.envelope(), receiveChTimeout_) && !ch->closed())
            log::info("<MqttAd> Channel is not read for {}",
                      std::chrono::duration_cast<std::chrono::seconds>(receiveChTimeout_).count());
    }
    // Once cleared, a Delivery that is passed to deliver or offer again sends nothing.
    delivery.queues.clear();
}

void ChannelRegistry::onMessage(std::string_view topic, std::string_view payload) {
    if (auto delivery = prepare(topic, payload)) deliver(*delivery);
}

}  // namespace duz
