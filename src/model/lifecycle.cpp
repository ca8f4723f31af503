/*
 * Keeps the app, config and auth states behind one mutex and fans events out to per-subscriber
 * queues. SetAppState and Publish deliver with tryPut while holding the lock, so a full queue
 * loses the event instead of blocking the caller or other subscribers. Publish applies its event
 * rules only after releasing the lock, because the rules call SetAppState. WaitForState checks the
 * state and subscribes under that same lock, then drains its own queue until the awaited state
 * arrives.
 */
#include "model/lifecycle.h"

#include "base/log.h"

namespace duz {

namespace {
// Capacity of the temporary queue WaitForState files under the waiter's id.
constexpr std::size_t kWaiterQueueCapacity = 5;
}

// Writes the six keys in the order readJson reads them.
void writeJson(json::Writer& w, const AppStates& v) {
    w.beginObject();
    w.textMember("app", v.App);
    w.textMember("connection", v.Connection);
    w.textMember("config", v.Config);
    w.textMember("auth", v.Auth);
    w.textMember("last_error_text", v.LastErrorText);
    w.textMember("last_error_code", v.LastErrorCode);
    w.endObject();
}

MaybeError readJson(const json::Json& v, AppStates& out) {
    return json::ObjectReader("AppStates")
        .text("app", out.App)
        .text("connection", out.Connection)
        .text("config", out.Config)
        .text("auth", out.Auth)
        .text("last_error_text", out.LastErrorText)
        .text("last_error_code", out.LastErrorCode)
        .read(v);
}

std::shared_ptr<Lifecycle> NewAppLifecycle() { return std::make_shared<Lifecycle>(); }

// previousAppState is overwritten even when the new state equals the current one, so after a
// repeat both hold the same value. A fresh event is built per subscriber because each one is moved
// into its queue.
void Lifecycle::SetAppState(const State& state, std::optional<EventParams> params) {
    std::lock_guard lock(busMux);
    previousAppState = appState;
    appState = state;
    log::debug("<sysEvt> New system state = {}", state);
    for (const auto& [id, queue] : systemEventBus) {
        SystemEvent event{"STATE", "", state, "sys", params};
        // tryPut fails only for that subscriber; the others still get the event.
        if (!queue->tryPut(std::move(event))) log::warning("<sysEvt> State listener {} is busy , event dropped", id);
    }
}

State Lifecycle::AppState() const {
    std::lock_guard lock(busMux);
    return appState;
}

State Lifecycle::PreviousAppState() const {
    std::lock_guard lock(busMux);
    return previousAppState;
}

void Lifecycle::SetConfigState(const State& state) {
    std::lock_guard lock(busMux);
    configState = state;
}

State Lifecycle::ConfigState() const {
    std::lock_guard lock(busMux);
    return configState;
}

void Lifecycle::SetAuthState(const State& state) {
    std::lock_guard lock(busMux);
    authState = state;
}

// The two last-error fields are always empty here.
AppStates Lifecycle::GetAllStates() const {
    std::lock_guard lock(busMux);
    return AppStates{appState, connectionState, configState, authState, "", ""};
}

// Type, State and Params are filled in by Publish.
void Lifecycle::PublishEvent(const std::string& name, std::optional<EventParams> params) {
    SystemEvent event;
    event.Name = name;
    Publish(std::move(event), std::move(params));
}

// Type, State and Params are overwritten whatever the caller set. The event is copied into each
// queue because its name is still needed for the rules. State is the app state before the rules
// run: publishing "CONFIGURED" while "STARTING" delivers an EVENT with State "STARTING", then
// STATE events "CONFIGURED" and "RUNNING".
void Lifecycle::Publish(SystemEvent event, std::optional<EventParams> params) {
    {
        std::lock_guard lock(busMux);
        event.Type = "EVENT";
        event.State = appState;
        event.Params = std::move(params);
        for (const auto& [id, queue] : systemEventBus)
            if (!queue->tryPut(event)) log::warning("<sysEvt> Event listener {} is busy , event dropped", id);
    }
    // The rules change the app state, which takes the lock again.
    applyEventRules(event.Name);
}

// Any other event name leaves the app state unchanged.
void Lifecycle::applyEventRules(const std::string& eventName) {
    if (eventName == "CONFIGURED") {
        SetAppState("CONFIGURED");
        SetAppState("RUNNING");
    } else if (eventName == "CONF_ERROR") {
        SetAppState("NOT_CONFIGURED");
    } else if (eventName == "CONFIGURING") {
        SetAppState("IN_PROGRESS");
    }
}

std::shared_ptr<SystemEventChannel> Lifecycle::Subscribe(const std::string& subscriberId, std::size_t capacity) {
    std::lock_guard lock(busMux);
    return subscribeLocked(subscriberId, capacity);
}

// The caller must hold busMux. Assigning replaces any queue already filed under the id, and that
// old queue gets no further events.
std::shared_ptr<SystemEventChannel> Lifecycle::subscribeLocked(const std::string& subscriberId,
                                                               std::size_t capacity) {
    auto queue = std::make_shared<SystemEventChannel>(capacity);
    systemEventBus[subscriberId] = queue;
    return queue;
}

// Erasing an unknown id does nothing.
void Lifecycle::Unsubscribe(const std::string& subscriberId) {
    std::lock_guard lock(busMux);
    systemEventBus.erase(subscriberId);
}

bool Lifecycle::IsSubscribed(const std::string& subscriberId) const {
    std::lock_guard lock(busMux);
    return systemEventBus.count(subscriberId) > 0;
}

// Uses the caller's id, so a queue already filed under it is replaced. Events other than a STATE
// with the awaited value are discarded.
void Lifecycle::WaitForState(const std::string& subscriberId, const State& awaited) {
    std::shared_ptr<SystemEventChannel> queue;
    {
        // The check and the subscription are one step, so a change between
        // them cannot be missed.
        std::lock_guard lock(busMux);
        log::debug("<sysEvt> Waiting for state = {} , current state = {}", awaited, appState);
        if (appState == awaited) return;
        queue = subscribeLocked(subscriberId, kWaiterQueueCapacity);
    }
    for (;;) {
        SystemEvent event = queue->take();
        if (event.Type == "STATE" && event.State == awaited) break;
    }
    // Removes whatever queue is filed under the id at that moment.
    Unsubscribe(subscriberId);
}

}  // namespace duz
