#include "service/wiring.h"

#include <thread>

#include "buslib/address.h"
#include "buslib/discovery/resource.h"
#include "buslib/discovery/responder.h"
#include "buslib/message.h"
#include "buslib/mqtt_transport.h"
#include "buslib/vesktype.h"
#include "client/client.h"
#include "router/from_vozu.h"
#include "service/poll_timer.h"
#include "service/polling.h"
#include "base/log.h"

namespace duz {
namespace {

// "&{topic 0x... 0x...}" for the handling task's debug line.
std::string describe(const Message& m) {
    return fmt::format("&{{{} {} {}}}", m.Topic, static_cast<const void*>(m.Addr.get()),
                       static_cast<const void*>(m.Payload.get()));
}

// Takes the mode-set commands handed over by the router; they are only logged.
[[noreturn]] void handlingTask(std::shared_ptr<MessageCh> handling) {
    for (;;) {
        MessagePtr msg = handling->take();
        if (!msg) continue;
        log::debug("===== Got message in handling channel: {}", describe(*msg));
    }
}

// Applies new battery connection settings handed over by the router.
[[noreturn]] void configurationTask(std::shared_ptr<client::DuzezOridu> battery,
                                    std::shared_ptr<ConfigurationCh> settings) {
    for (;;) {
        client::DuzezOriduConfig c = settings->take();
        (void)battery->SetConfig(c.Ip, c.Password, c.Port);
    }
}

}  // namespace

void runWired(std::shared_ptr<Configs> configs, std::shared_ptr<Lifecycle> lifecycle) {
    lifecycle->PublishEvent("CONFIGURING");

    auto transport = NewMqttTransport(configs->MqttServerURI, configs->MqttClientIdPrefix, configs->MqttUsername,
                                      configs->MqttPassword, true, 1, 1, {},
                                      {configs->MqttTlsCaFile, configs->MqttTlsCertFile, configs->MqttTlsKeyFile});
    MaybeError connectError = transport->Start();

    auto responder = NewServiceDiscoveryResponder(transport);
    responder->RegisterResource(GetDiscoveryResource());
    responder->Start();

    if (connectError) log::error("Can't connect to broker. Error:{}", connectError->text);
    else log::info("Connected");

    auto battery = client::DuzezOridu::Connect(configs->IP, configs->Port, configs->Password);

    auto router = NewFromVozuRouter(transport, lifecycle, configs);
    router->Start(battery->VozuHandlingChannel, battery->ConfigurationChannel);

    lifecycle->SetAppState("RUNNING");

    auto timer = std::make_shared<PollTimer>(pollPeriod(configs->PollFrequency));

    lifecycle->WaitForState("main", "RUNNING");
    auto exclusion = NewMessage("evt.thing.exclusion_report", "duzezoridu", "object",
                                objectValue(ThingExclusionReport{"1"}), std::nullopt, std::nullopt, nullptr);
    Address adapter{"", "", "evt", "ad", "duzezoridu", "1", "", ""};
    (void)transport->PublishAnnouncement(adapter, *exclusion);

    std::thread(handlingTask, battery->VozuHandlingChannel).detach();
    std::thread(configurationTask, battery, battery->ConfigurationChannel).detach();
    auto poller = std::make_shared<Poller>(lifecycle, battery, transport);
    std::thread([poller, timer] { poller->run(*timer); }).detach();

    // No state is ever called "main": this waits for the life of the process.
    lifecycle->WaitForState("NOT_CONFIGURED", "main");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace duz
