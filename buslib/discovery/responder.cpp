/*
 * Answers discovery requests from a dedicated thread. Start subscribes to the request topic and
 * registers a rendezvous queue filtered on it. Each request taken from the queue is answered with
 * an "evt.discovery.report" that carries a copy of the registered description. Stop closes the
 * queue and joins the thread.
 */
#include "buslib/discovery/responder.h"
#include "base/thread_name.h"

#include "base/log.h"

namespace duz {

ServiceDiscoveryResponder::ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport)
    : mqt_(std::move(transport)) {}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() { Stop(); }

void ServiceDiscoveryResponder::Stop() {
    // The queue must be closed before the join. Otherwise the task would wait in take()
    // indefinitely and the join would never return.
    requestsCh_->close();  // the task ends on the empty envelope that follows
    if (task_.joinable()) task_.join();
}

std::shared_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport) {
    return std::make_shared<ServiceDiscoveryResponder>(std::move(transport));
}

void ServiceDiscoveryResponder::RegisterResource(const Resource& resource) {
    std::lock_guard lock(resourceMux_);
    resource_ = resource;
}

void ServiceDiscoveryResponder::Start() {
    // A running task makes a second Start do nothing.
    if (task_.joinable()) return;
    (void)mqt_->Subscribe(discoveryRequestTopic_);
    // "*" in both fields accepts any service and any message type on the request topic.
    mqt_->RegisterChannelWithFilter("discovery-responder", requestsCh_,
                                    VozuFilter{discoveryRequestTopic_, "*", "*"});
    task_ = std::thread([this] {
        nameThisThread("duz-discovery");
        responder();
    });
}

void ServiceDiscoveryResponder::responder() {
    while (true) {
        // take() returns a null envelope only once the queue is closed and empty, which ends the
        // loop.
        MessagePtr request = requestsCh_->take();
        if (!request) return;
        try {
            log::debug("New responder request");
            Resource resource;
            {
                std::lock_guard lock(resourceMux_);
                resource = resource_;
            }
            auto report = NewMessage("evt.discovery.report", "system", "object", objectValue(std::move(resource)),
                                     std::nullopt, std::nullopt, nullptr);
            // With an empty payload type and no resource name, this serialises to
            // "pt:j1/mt:evt/rt:discovery".
            Address address;
            address.MsgType = "evt";
            address.ResourceType = "discovery";
            (void)mqt_->Publish(address, *report);  // a failed report is not retried
        } catch (const std::exception& e) {
            log::error("Discovery report failed: {}", e.what());
        }
    }
}

}  // namespace duz
