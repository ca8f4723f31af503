#pragma once
// Answers every discovery request on the bus with a report describing this
// service, from a task of its own.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "buslib/discovery/resource.h"
#include "buslib/message_ch.h"
#include "buslib/mqtt_transport.h"

namespace duz {

class ServiceDiscoveryResponder {
public:
    explicit ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport);
    // Stops the responder task.
    ~ServiceDiscoveryResponder();
    ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
    ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

    // Stores a copy as the description to report.
    void RegisterResource(const Resource& resource);
    // Subscribes to the request topic (a failure is logged by the transport),
    // registers the request queue and starts the responder task. Once only.
    void Start();
    // Lets the request in hand be answered and ends the responder task.
    // Idempotent.
    void Stop();

private:
    void responder();

    std::shared_ptr<MqttTransport> mqt_;
    std::mutex resourceMux_;
    Resource resource_;
    const std::string discoveryRequestTopic_ = "pt:j1/mt:cmd/rt:discovery";
    const std::string responderTopic_ = "pt:j1/mt:evt/rt:discovery";
    // Capacity 0: a request is handed over only when the task takes it.
    std::shared_ptr<MessageCh> requestsCh_ = std::make_shared<MessageCh>(0);
    std::thread task_;
};

std::shared_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport);

}  // namespace duz
