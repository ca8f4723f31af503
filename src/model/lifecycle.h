#pragma once
// The adapter's reported states (app, connection, configuration, auth) and
// its in-process event bus. Subscribers get a queue of their own; deliveries
// never wait: a full queue drops the event for that subscriber with a warning.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "buslib/channel.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/error.h"

namespace duz {

using State = std::string;
using EventParams = std::map<std::string, std::string>;

struct SystemEvent {
    std::string Type;   // "STATE" for an app-state change, "EVENT" for a published event
    std::string Name;   // event name of an "EVENT"; empty in a "STATE"
    duz::State State;   // new app state ("STATE") or app state when published ("EVENT")
    std::string Info;   // "sys" in a "STATE"
    std::optional<EventParams> Params;
};

using SystemEventChannel = Channel<SystemEvent>;

// The states as the hub sees them.
struct AppStates {
    std::string App;            // "app"
    std::string Connection;     // "connection"
    std::string Config;         // "config"
    std::string Auth;           // "auth"
    std::string LastErrorText;  // "last_error_text"
    std::string LastErrorCode;  // "last_error_code"
};

void writeJson(json::Writer& w, const AppStates& v);
MaybeError readJson(const json::Json& v, AppStates& out);

class Lifecycle {
public:
    Lifecycle() = default;
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // Sets the app state (also to the value it already has) and broadcasts a
    // "STATE" event to every subscriber.
    void SetAppState(const State& state, std::optional<EventParams> params = std::nullopt);
    State AppState() const;
    // The app state before the last SetAppState.
    State PreviousAppState() const;
    void SetConfigState(const State& state);
    State ConfigState() const;
    void SetAuthState(const State& state);
    AppStates GetAllStates() const;

    // Publishes an "EVENT" with the given name.
    void PublishEvent(const std::string& name, std::optional<EventParams> params = std::nullopt);
    // Delivers the event to every subscriber, then applies the event rules:
    // "CONFIGURED" -> app state "CONFIGURED" then "RUNNING", "CONF_ERROR" ->
    // "NOT_CONFIGURED", "CONFIGURING" -> "IN_PROGRESS".
    void Publish(SystemEvent event, std::optional<EventParams> params = std::nullopt);

    // Files a new queue of that capacity under the id (replacing any queue
    // filed under it) and returns it. The lifecycle never closes it.
    std::shared_ptr<SystemEventChannel> Subscribe(const std::string& subscriberId, std::size_t capacity);
    void Unsubscribe(const std::string& subscriberId);
    bool IsSubscribed(const std::string& subscriberId) const;

    // Returns once the app state is `awaited`: at once when it already is,
    // otherwise when a state change to it is broadcast after the call began.
    // No time limit.
    void WaitForState(const std::string& subscriberId, const State& awaited);

private:
    std::shared_ptr<SystemEventChannel> subscribeLocked(const std::string& subscriberId, std::size_t capacity);
    void applyEventRules(const std::string& eventName);

    mutable std::mutex busMux;  // guards everything below
    std::map<std::string, std::shared_ptr<SystemEventChannel>> systemEventBus;
    State appState = "STARTING";
    State previousAppState;
    State connectionState = "NA";
    State authState = "NA";
    State configState = "NOT_CONFIGURED";
};

std::shared_ptr<Lifecycle> NewAppLifecycle();

}  // namespace duz
