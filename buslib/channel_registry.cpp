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

bool ChannelRegistry::isChannelInterested(const std::string& name, std::string_view topic, const Address&,
                                          const VozuMessage& message) const {
    auto it = subFilters_.find(name);
    if (it == subFilters_.end()) return true;
    const VozuFilter& f = it->second;
    return RouteIncludesTopic(f.Topic, topic) && (f.Service == "*" || f.Service == message.Service) &&
           (f.Interface == "*" || f.Interface == message.Type);
}

void ChannelRegistry::onMessage(std::string_view topic, std::string_view payload) {
    log::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto parsed = NewAddressFromString(topic);
    if (parsed.error) {
        log::error("<MqttAd> Error processing address :{}", parsed.error->text);
        return;
    }
    auto address = std::make_shared<const Address>(std::move(parsed.value));
    std::shared_ptr<const VozuMessage> payloadMsg = NewMessageFromBytes(payload);

    std::lock_guard lock(channelRegMux_);
    for (const auto& [name, ch] : subChannels_) {
        if (!ch || !isChannelInterested(name, topic, *address, *payloadMsg)) continue;
        auto envelope = std::make_shared<const Message>(Message{std::string(topic), address, payloadMsg});
        // A closed queue belongs to a consumer that has stopped: nothing was waited for.
        if (!ch->putFor(std::move(envelope), receiveChTimeout_) && !ch->closed())
            log::info("<MqttAd> Channel is not read for {}",
                      std::chrono::duration_cast<std::chrono::seconds>(receiveChTimeout_).count());
    }
}

}  // namespace duz
