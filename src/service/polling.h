#pragma once
// The polling task: on every tick it brings the battery system under control
// when needed, reads its registers and publishes the reports.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/task_progress.h"
#include "buslib/address.h"
#include "buslib/message.h"
#include "client/client.h"
#include "model/lifecycle.h"
#include "service/poll_timer.h"

namespace duz {

class MqttTransport;

// One outgoing report and the address it goes to.
struct VozuMqttMessage {
    VozuMessagePtr vozuMessage;
    Address vozuAddress;
};

struct Collected {
    std::vector<VozuMqttMessage> messages;
    MaybeError error;
};

using PassTime = std::chrono::system_clock::time_point;

// The address of one of the device's services.
Address getServiceAddress(const std::string& service);

Collected createMeterMeasurements(const client::DuzezOridu& client, PassTime now);
Collected createBatteryMeasurements(const client::DuzezOridu& client, PassTime now);
Collected createModeMessages(const client::DuzezOridu& client, PassTime now);
Collected createErrorMessages(const client::DuzezOridu& client, PassTime now);

// A time in its default text form: "2006-01-02 15:04:05.999999999 -0700 MST
// m=+0.000000001" (local zone; m= counts seconds since the process started).
std::string tickTimeText(PassTime t);

// "{<message> {<address fields>}}" for the debug line of each publication.
std::string describe(const VozuMqttMessage& m);

class Poller {
public:
    Poller(std::shared_ptr<Lifecycle> lifecycle, std::shared_ptr<client::DuzezOridu> client,
           std::shared_ptr<MqttTransport> transport, std::FILE* tickOut = stdout);

    // One pass: tick line, initialisation while not configured, reports, register sweep.
    void pass();
    // A pass at once, then one per tick, until asked to stop.
    void run(PollTimer& timer);
    // Waits for the next tick; meanwhile an idle battery connection is closed
    // on time. False once the timer is stopped.
    bool waitForTick(PollTimer& timer);
    // No pass starts after this; a pass in progress runs to its end. Stop the
    // timer too, to wake the wait for the next tick.
    void requestStop() { stop_ = true; }
    // One step of a pass at a time, or the wait for the next tick.
    const TaskProgress& progress() const { return progress_; }

private:
    std::shared_ptr<Lifecycle> lifecycle_;
    std::shared_ptr<client::DuzezOridu> client_;
    std::shared_ptr<MqttTransport> transport_;
    std::FILE* tickOut_;
    std::atomic<bool> stop_{false};
    TaskProgress progress_{"Polling task"};
};

}  // namespace duz
