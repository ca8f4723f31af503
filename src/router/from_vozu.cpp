/*
 * Receives bus messages on the adapter's device topics and its app topic and dispatches them on a
 * single worker thread. The constructor registers an inbound channel with the transport. Start
 * stores the handling and configuration channels, subscribes, and runs a loop that takes one
 * message at a time, marks progress and routes it. Mode commands for battery_charge_ctrl are
 * forwarded to the handling channel, commands addressed to the adapter service are answered in
 * place, and everything else is dropped. Stop closes the channel and joins the thread, and the
 * destructor calls it.
 */
#include "router/from_vozu.h"
#include "base/thread_name.h"

#include <fmt/format.h>

#include "buslib/address.h"
#include "buslib/message.h"
#include "buslib/mqtt_transport.h"
#include "model/manifest.h"
#include "base/log.h"
#include "utils/files.h"

namespace duz {
namespace {

constexpr const char* kAdapter = "duzezoridu";

// Event address of the adapter itself, with resource type ad. reply publishes there when
// RespondToRequest returns true.
Address appEventAddress() { return Address{"", "", "evt", "ad", kAdapter, "1", "", ""}; }

// The text of a value for debug lines.
struct ValueText {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return json::formatFloat(x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(const ObjectValue& o) const {
        json::Writer w;
        if (o.write) o.write(w);
        return w.str();
    }
    template <class T>
    std::string operator()(const std::map<std::string, T>& m) const {
        std::string out = "map[";
        bool first = true;
        for (const auto& [k, val] : m) {
            if (!first) out += ' ';
            first = false;
            out += k + ":" + (*this)(val);
        }
        return out + "]";
    }
    template <class T>
    std::string operator()(const std::vector<T>& v) const {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            // The cast turns vector<bool>'s proxy reference into a bool, so it matches the bool
            // overload.
            out += (*this)(static_cast<T>(v[i]));
        }
        return out + "]";
    }
};

std::string valueText(const MessageValue& v) { return std::visit(ValueText{}, v); }

// An absent list prints like an empty one, as [].
std::string listText(const std::optional<std::vector<std::string>>& v) {
    if (!v) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < v->size(); ++i) out += (i ? " " : "") + (*v)[i];
    return out + "]";
}

// An absent map prints as map[], the same as an empty one.
std::string mapText(const std::optional<std::map<std::string, std::string>>& m) {
    std::string out = "map[";
    if (m) {
        bool first = true;
        for (const auto& [k, v] : *m) {
            out += (first ? "" : " ") + k + ":" + v;
            first = false;
        }
    }
    return out + "]";
}

// The stored configuration's values in field order, passwords left out.
std::string describeConfigs(const Configs& c) {
    // The doubled braces are fmt escapes for literal braces. The result is &{...} holding fourteen
    // space-separated values.
    return fmt::format("&{{{} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", c.path, c.InstanceAddress, c.MqttServerURI,
                       c.MqttUsername, c.MqttClientIdPrefix, c.LogFile, c.LogLevel, c.LogFormat, c.WorkDir,
                       c.ConfiguredAt, c.ConfiguredBy, c.IP, c.Port, c.PollFrequency);
}

// Only whether client::parsePassword succeeds matters, and the parsed value is discarded.
bool passwordParses(const std::string& text) {
    auto parsed = client::parsePassword(text);
    return parsed.ok();
}

}  // namespace

// When withValue is false, Value and ValueObj print empty. route passes false for login, token and
// extended-set commands, so their values do not reach the debug line.
std::string describeWithNames(const VozuMessage& m, bool withValue) {
    return fmt::format(
        "&{{Type:{} Service:{} ValueType:{} Value:{} ValueObj:{} Tags:{} Properties:{} Version:{} CorrelationID:{} "
        "ResponseToTopic:{} Source:{} CreationTime:{} UID:{}}}",
        m.Type, m.Service, m.ValueType, withValue ? valueText(m.Value) : "", withValue ? m.ValueObj : "",
        listText(m.Tags), mapText(m.Properties), m.Version, m.CorrelationID, m.ResponseToTopic, m.Source,
        m.CreationTime, m.UID);
}

std::string describeWithNames(const Address& a) {
    return fmt::format(
        "&{{GlobalPrefix:{} PayloadType:{} MsgType:{} ResourceType:{} ResourceName:{} ResourceAddress:{} "
        "ServiceName:{} ServiceAddress:{}}}",
        a.GlobalPrefix, a.PayloadType, a.MsgType, a.ResourceType, a.ResourceName, a.ResourceAddress, a.ServiceName,
        a.ServiceAddress);
}

// The inbound channel is bounded by kInboundCapacity and registered with the transport under ch1
// at construction. Start only adds the subscriptions.
FromVozuRouter::FromVozuRouter(std::shared_ptr<MqttTransport> transport, std::shared_ptr<Lifecycle> lifecycle,
                               std::shared_ptr<Configs> cfg)
    : inboundMsgCh(std::make_shared<MessageCh>(kInboundCapacity)),
      mqt(std::move(transport)),
      appLifecycle(std::move(lifecycle)),
      configs(std::move(cfg)) {
    mqt->RegisterChannel("ch1", inboundMsgCh);
}

FromVozuRouter::~FromVozuRouter() { Stop(); }

// Closing first wakes a blocked take, and join then waits for the loop to return. On a second
// call, such as from the destructor, join is skipped once the thread is no longer joinable.
void FromVozuRouter::Stop() {
    inboundMsgCh->close();  // the task ends on the empty item that follows
    if (task_.joinable()) task_.join();
}

std::shared_ptr<FromVozuRouter> NewFromVozuRouter(std::shared_ptr<MqttTransport> transport,
                                                  std::shared_ptr<Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs) {
    return std::make_shared<FromVozuRouter>(std::move(transport), std::move(lifecycle), std::move(configs));
}

// Call this once only. Assigning task_ while an earlier thread is still joinable makes std::thread
// terminate the program. Subscription results are ignored.
void FromVozuRouter::Start(std::shared_ptr<MessageCh> handlingCh, std::shared_ptr<ConfigurationCh> configurationCh) {
    handlingCh_ = std::move(handlingCh);
    configurationCh_ = std::move(configurationCh);
    (void)mqt->Subscribe(fmt::format("pt:j1/+/rt:dev/rn:{}/ad:1/#", kAdapter));
    (void)mqt->Subscribe(fmt::format("pt:j1/+/rt:ad/rn:{}/ad:1", kAdapter));
    // The thread captures this, so the router must outlive it. The destructor ensures that by
    // joining through Stop.
    task_ = std::thread([this] {
        nameThisThread("duz-router");
        // A command saves the configuration at most once and hands over at
        // most one item to a task that is waiting for it.
        constexpr auto kCommandBound = std::chrono::seconds(30);
        for (;;) {
            progress_.idle();
            MessagePtr msg = inboundMsgCh->take();
            // A null message or a closed channel ends the loop, so an item still queued when the
            // channel closes is not routed.
            if (!msg || inboundMsgCh->closed()) return;
            // Each message is marked as a step named command with the 30-second bound before
            // routing, and the loop goes back to idle before waiting again.
            progress_.step("command", kCommandBound);
            routeVozuMessage(msg);
        }
    });
}

void FromVozuRouter::routeVozuMessage(const MessagePtr& msg) {
    // Messages without a payload are dropped here, so route and its handlers can dereference
    // Payload without checking.
    if (!msg || !msg->Payload) return;
    route(*msg);
}

void FromVozuRouter::route(const Message& msg) {
    const VozuMessage& p = *msg.Payload;
    if (log::enabled(log::Level::Debug)) {
        // These three types carry credentials or a password, so their values are left out of the
        // debug line.
        bool secret = p.Type == "cmd.auth.login" || p.Type == "cmd.auth.set_tokens" || p.Type == "cmd.config.extended_set";
        log::debug("New vozu msg, payload: {}, topic: {}, address: {}", describeWithNames(p, !secret), msg.Topic,
                   msg.Addr ? describeWithNames(*msg.Addr) : std::string("<nil>"));
    }
    if (p.Service == "out_lvl_switch") return;  // "cmd.lvl.set" and "cmd.binary.set" are accepted and ignored
    // Only cmd.mode.set is forwarded, as a copy of the message, and only after Start has set the
    // handling channel. Other types for this service are dropped.
    if (p.Service == "battery_charge_ctrl") {
        if (p.Type == "cmd.mode.set" && handlingCh_) {
            handlingCh_->put(std::make_shared<const Message>(msg));
        }
        return;
    }
    // Services other than the adapter's, out_lvl_switch and battery_charge_ctrl are ignored.
    if (p.Service == kAdapter) appCommand(msg);
}

void FromVozuRouter::appCommand(const Message& msg) {
    const VozuMessage& p = *msg.Payload;
    const std::string& type = p.Type;
    if (type == "cmd.auth.login") {
        login(msg);
    } else if (type == "cmd.auth.set_tokens") {
        setTokens(msg);
    } else if (type == "cmd.app.get_manifest") {
        getManifest(msg);
    } else if (type == "cmd.app.get_state") {
        reply(msg, "evt.app.manifest_report", objectValue(appLifecycle->GetAllStates()));
    } else if (type == "cmd.config.get_extended_report") {
        // The configuration is copied into the lambda when the reply is built, so later changes to
        // configs do not alter this report.
        reply(msg, "evt.config.extended_report",
              ObjectValue{[c = *configs](json::Writer& w) { writeJsonWithoutSecrets(w, c); }});
    } else if (type == "cmd.config.extended_set") {
        extendedSet(msg);
    } else if (type == "cmd.log.set_level") {
        setLogLevel(msg);
    } else if (type == "cmd.system.reconnect") {
        // Reconnect only publishes the CONFIGURED lifecycle event and acknowledges with ok.
        appLifecycle->PublishEvent("CONFIGURED");
        reply(msg, "evt.app.config_action_report",
              objectValue(ButtonActionResponse{"cmd.system.reconnect", "ok", "config", "", ""}));
    } else if (type == "cmd.app.factory_reset") {
        // Factory reset changes the three lifecycle states only, and the saved configuration is
        // not touched here.
        appLifecycle->SetConfigState("NOT_CONFIGURED");
        appLifecycle->SetAppState("NOT_CONFIGURED");
        appLifecycle->SetAuthState("NOT_AUTHENTICATED");
        reply(msg, "evt.app.config_action_report",
              objectValue(ButtonActionResponse{"cmd.app.factory_reset", "ok", "config", "", ""}));
    } else if (type == "cmd.thing.delete") {
        // Deleting a thing only logs the requested address from the str_map value. Malformed input
        // or a missing address is logged as an error, and no reply is sent.
        auto value = p.GetStrMapValue();
        if (!value.ok()) {
            log::error("Wrong msg format");
            return;
        }
        auto it = value.value.find("address");
        if (it == value.value.end()) {
            log::error("Incorrect address");
            return;
        }
        log::info("{}", it->second);
    }
    // "cmd.network.get_all_nodes", "cmd.thing.get_inclusion_report", "cmd.thing.inclusion"
    // and anything else: nothing to do.
}

void FromVozuRouter::login(const Message& msg) {
    Login login;
    // A truthy result from GetObjectValue means the value could not be read as a Login, and in
    // that case no reply is sent.
    if (msg.Payload->GetObjectValue([&](const json::Json& v) { return readJson(v, login); })) {
        log::error("Incorrect login message ");
        return;
    }
    // For example, a set username with an empty password makes complete false, so an ERROR status
    // is replied and the auth state is left unchanged.
    answerAuth(msg, !login.Username.empty() && !login.Password.empty());
}

void FromVozuRouter::setTokens(const Message& msg) {
    SetTokens tokens;
    if (msg.Payload->GetObjectValue([&](const json::Json& v) { return readJson(v, tokens); })) {
        log::error("Incorrect login message ");
        return;
    }
    answerAuth(msg, !tokens.AccessToken.empty() && !tokens.RefreshToken.empty());
}

// There is no account service to check credentials against: a request that
// carries both of its fields counts as a login.
void FromVozuRouter::answerAuth(const Message& msg, bool complete) {
    // Status starts as AUTHENTICATED and is overwritten only on failure, so a successful reply has
    // empty error fields.
    AuthStatus status{"AUTHENTICATED", "", ""};
    if (complete) {
        appLifecycle->SetAuthState("AUTHENTICATED");
    } else {
        status.Status = "ERROR";
        status.ErrorText = "Empty username or password";
    }
    reply(msg, "evt.auth.status_report", objectValue(status));
}

void FromVozuRouter::getManifest(const Message& msg) {
    // The string value selects the variant. manifest_state adds the app and configuration states,
    // and any other string sends the manifest as loaded.
    auto request = msg.Payload->GetStringValue();
    if (!request.ok()) {
        log::error("Incorrect request format ");
        return;
    }
    Manifest manifest = NewManifest();
    // The manifest is read from app-manifest.json in the default directory on every request. A
    // load failure is logged, and no reply is sent.
    if (auto err = manifest.LoadFromFile(JoinPath(configs->GetDefaultDir(), "app-manifest.json"))) {
        log::error("Failed to load manifest file .Error :{}", err->text);
        return;
    }
    if (request.value == "manifest_state") {
        manifest.AppState = appLifecycle->GetAllStates();
        manifest.ConfigState = AnyValue{std::nullopt, [c = *configs](json::Writer& w) { writeJsonWithoutSecrets(w, c); }};
    }
    reply(msg, "evt.app.manifest_report", objectValue(std::move(manifest)));
}

void FromVozuRouter::extendedSet(const Message& msg) {
    Configs requested;
    if (msg.Payload->GetObjectValue([&](const json::Json& v) { return readJson(v, requested); })) {
        log::error("Can't parse configuration object");
        return;
    }
    // The hub never sees the stored password, so an absent one means "keep it".
    std::string password = requested.Password.empty() ? configs->Password : requested.Password;
    // Validation runs on the effective password, so a request with no password is still refused
    // when the stored one does not parse.
    if (!passwordParses(password)) {
        log::error("Refusing new battery settings: the password is not a decimal number");
        reply(msg, "evt.app.config_report", objectValue(ConfigReport{"error", appLifecycle->GetAllStates()}));
        return;
    }
    // The port comes from the stored configuration rather than the request, and falls back to 502
    // when it is empty.
    std::string port = configs->Port.empty() ? "502" : configs->Port;
    // The new settings go to the configuration channel before they are stored. A save failure is
    // only logged, and the reply still says ok.
    if (configurationCh_) configurationCh_->put(client::DuzezOriduConfig{requested.IP, password, port});
    configs->IP = requested.IP;
    configs->Password = password;
    if (auto err = configs->SaveToFile()) log::error("Can't save configuration: {}", err->text);
    log::debug("App reconfigured . New parameters : {}", describeConfigs(*configs));
    reply(msg, "evt.app.config_report", objectValue(ConfigReport{"ok", appLifecycle->GetAllStates()}));
}

// A value that is not a string, or a level that does not parse, is ignored without a reply. On
// success the level takes effect at once and is saved as the given text.
void FromVozuRouter::setLogLevel(const Message& msg) {
    auto value = msg.Payload->GetStringValue();
    if (!value.ok()) return;
    auto level = log::parseLevel(value.value);
    if (!level) return;
    log::setLevel(*level);
    configs->LogLevel = value.value;
    if (auto err = configs->SaveToFile()) log::error("Can't save configuration: {}", err->text);
    log::info("Log level updated to = {}", log::levelName(*level));
}

// Each reply is an object message from the adapter service, built against the request payload.
// When RespondToRequest returns true, it is also published on the adapter's event address.
void FromVozuRouter::reply(const Message& request, const std::string& type, ObjectValue value) {
    auto response = NewMessage(type, kAdapter, "object", std::move(value), std::nullopt, std::nullopt,
                               request.Payload.get());
    if (mqt->RespondToRequest(*request.Payload, *response)) {
        Address addr = appEventAddress();
        (void)mqt->Publish(addr, *response);
    }
}

}  // namespace duz
