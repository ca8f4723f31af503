#include "service/wiring.h"
#include "base/thread_name.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/task_progress.h"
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
#include "service/systemd_notify.h"
#include "base/log.h"

namespace duz {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A pass against a battery that answers ends well within this; after it, the
// Modbus connection is shut down so that a pass stuck on a silent battery
// ends too.
constexpr milliseconds kPassGrace{1000};
// After the shutdown, how long the polling task gets to notice it.
constexpr milliseconds kPassAfterShutDown{500};

// "&{topic 0x... 0x...}" for the handling task's debug line.
std::string describe(const Message& m) {
    return fmt::format("&{{{} {} {}}}", m.Topic, static_cast<const void*>(m.Addr.get()),
                       static_cast<const void*>(m.Payload.get()));
}

// Takes the mode-set commands handed over by the router; they are only
// logged. Ends when the queue is closed.
void handlingTask(std::shared_ptr<MessageCh> handling) {
    nameThisThread("duz-handling");
    for (;;) {
        MessagePtr msg = handling->take();
        if (!msg) {
            if (handling->closed()) return;
            continue;
        }
        log::debug("===== Got message in handling channel: {}", describe(*msg));
    }
}

// Applies new battery connection settings handed over by the router. Ends
// when the queue is closed.
void configurationTask(std::shared_ptr<client::DuzezOridu> battery, std::shared_ptr<ConfigurationCh> settings) {
    nameThisThread("duz-config");
    for (;;) {
        client::DuzezOriduConfig c = settings->take();
        if (settings->closed()) return;
        (void)battery->SetConfig(c.Ip, c.Password, c.Port);
    }
}

// Feeds the watchdog while every watched task is idle or within the bound of
// its current step; logs a stall once when it begins.
class Watchdog {
public:
    Watchdog(const SystemdNotifier& notifier, std::vector<const TaskProgress*> tasks)
        : notifier_(notifier), tasks_(std::move(tasks)) {}

    void check() {
        for (const TaskProgress* task : tasks_) {
            TaskProgress::Stall stall = task->check();
            if (!stall.stalled) continue;
            if (!stalled_)
                log::error("{} stuck in {} for {} s; no longer telling systemd it is alive", task->task(),
                           stall.step, std::chrono::duration_cast<std::chrono::seconds>(stall.running).count());
            stalled_ = true;
            return;
        }
        if (stalled_) log::info("All tasks make progress again");
        stalled_ = false;
        notifier_.watchdog();
    }

private:
    const SystemdNotifier& notifier_;
    std::vector<const TaskProgress*> tasks_;
    bool stalled_ = false;
};

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

// The transport's Start, which takes minutes while the broker is away. A stop
// asked for meanwhile ends the process at once: nothing else runs yet, and
// there is no broker connection to close.
struct Connection {
    MaybeError error;
    int stopSignal = 0;  // a stop asked for just as the connection was made
};

Connection connectOrStop(MqttTransport& transport, const StopSignals& signals, const SystemdNotifier& notifier) {
    std::packaged_task<MaybeError()> connecting([&transport] { return transport.Start(); });
    std::future<MaybeError> connected = connecting.get_future();
    std::thread connector(std::move(connecting));
    auto done = [&] { return connected.wait_for(milliseconds(0)) == std::future_status::ready; };
    constexpr milliseconds kLook{100};
    int sig = 0;
    while (!done()) {
        sig = signals.wait(kLook);
        if (sig == 0 || done()) continue;
        log::info("Stopping on {} while connecting to the broker", signalName(sig));
        notifier.stopping();
        connector.detach();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    connector.join();
    return {connected.get(), sig != 0 ? sig : signals.pending()};
}

}  // namespace

int runWired(std::shared_ptr<Configs> configs, std::shared_ptr<Lifecycle> lifecycle, const StopSignals& signals) {
    const SystemdNotifier notifier;
    lifecycle->PublishEvent("CONFIGURING");

    auto transport = NewMqttTransport(configs->MqttServerURI, configs->MqttClientIdPrefix, configs->MqttUsername,
                                      configs->MqttPassword, true, 1, 1, {},
                                      {configs->MqttTlsCaFile, configs->MqttTlsCertFile, configs->MqttTlsKeyFile});
    Connection connection = connectOrStop(*transport, signals, notifier);
    const MaybeError& connectError = connection.error;

    auto responder = NewServiceDiscoveryResponder(transport);
    responder->RegisterResource(GetDiscoveryResource());
    responder->Start();

    if (connectError) log::error("Can't connect to broker. Error:{}", connectError->text);
    else log::info("Connected");

    if (int sig = connection.stopSignal) {
        log::info("Stopping on {}", signalName(sig));
        notifier.stopping();
        responder->Stop();
        transport->Stop();
        log::info("Stopped");
        return 0;
    }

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

    std::thread handling(handlingTask, battery->VozuHandlingChannel);
    std::thread configuration(configurationTask, battery, battery->ConfigurationChannel);
    auto poller = std::make_shared<Poller>(lifecycle, battery, transport);
    std::promise<void> pollerDone;
    std::future<void> pollerEnded = pollerDone.get_future();
    std::thread polling([poller, timer, done = std::move(pollerDone)]() mutable {
        nameThisThread("duz-polling");
        poller->run(*timer);
        done.set_value();
    });

    // Start-up is over: from here the main thread waits for a stop signal
    // and feeds the watchdog meanwhile.
    notifier.ready();
    Watchdog watchdog(notifier, {&poller->progress(), &router->progress()});
    int sig = 0;
    while ((sig = signals.wait(notifier.watchdogInterval())) == 0) watchdog.check();

    log::info("Stopping on {}", signalName(sig));
    notifier.stopping();
    const auto stopBegan = Clock::now();
    poller->requestStop();
    timer->stop();
    router->Stop();
    battery->VozuHandlingChannel->close();
    battery->ConfigurationChannel->close();
    handling.join();
    configuration.join();
    responder->Stop();

    bool pollerStopped = pollerEnded.wait_until(stopBegan + kPassGrace) == std::future_status::ready;
    if (!pollerStopped) {
        log::info("Pass still waiting for the battery system; shutting its connection down");
        battery->ShutDown();
        pollerStopped = pollerEnded.wait_for(kPassAfterShutDown) == std::future_status::ready;
    }
    transport->Stop();
    battery->ShutDown();
    if (!pollerStopped) {
        // Stuck where nothing can interrupt it (a connect in progress, or a
        // hang): the process ends without it.
        log::warning("Polling task did not stop; leaving it");
        polling.detach();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    polling.join();
    log::info("Stopped");
    return 0;
}

}  // namespace duz
