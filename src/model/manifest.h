#pragma once
// The app manifest (what the hub's user interface shows for this adapter) and
// the small records of the app-management commands.
//
// Reading: keys match regardless of letter case, unknown keys are ignored,
// missing keys leave a field empty, a value of the wrong kind fails the whole
// read; an any-value accepts every JSON value.
// Writing: every key, always, in declaration order; absent lists, maps and
// any-values as null; keys of labels and of objects inside any-values sorted.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "buslib/vesktype.h"
#include "model/lifecycle.h"
#include "base/error.h"

namespace duz {

// Language key -> text in that language.
using MultilingualLabel = std::optional<std::map<std::string, std::string>>;

// A JSON value passed through unchanged (written back with sorted object
// keys), or a live record written by its own writer in its own key order.
struct AnyValue {
    std::optional<json::Json> Parsed;              // absent: null
    std::function<void(json::Writer&)> WriteRecord;  // when set, wins over Parsed
};

// An AnyValue holding a copy of a record with an ADL-found writeJson.
template <class T>
AnyValue recordValue(T record) {
    return AnyValue{std::nullopt, [r = std::move(record)](json::Writer& w) { writeJson(w, r); }};
}

struct AppConfigUI {
    std::string Type;                   // "type"
    std::optional<json::Json> Select;   // "select", any value
};

struct Value {
    std::optional<json::Json> Default;  // "default", any value
};

// One configuration field shown to the user.
struct AppConfig {
    std::string ID;           // "id"
    MultilingualLabel Label;  // "label"
    std::string ValT;         // "val_t"
    AppConfigUI UI;           // "ui"
    Value Val;                // "val"
    bool IsRequired = false;  // "is_required"
    std::string ConfigPoint;  // "config_point"
    bool Hidden = false;      // "hidden"
};

// A block of the configuration page.
struct AppUBLock {
    std::string ID;                                  // "id"
    MultilingualLabel Header;                        // "header"
    MultilingualLabel Text;                          // "text"
    std::optional<std::vector<std::string>> Configs; // "configs": ids of AppConfig entries
    std::optional<std::vector<std::string>> Buttons; // "buttons": ids of UIButton entries
    MultilingualLabel Footer;                        // "footer"
    bool Hidden = false;                             // "hidden"
};

// The request a button stands for.
struct UIButtonRequest {
    std::string Serv;   // "serv"
    std::string IntfT;  // "intf_t"
    std::string Val;    // "val"
};

struct UIButton {
    std::string ID;           // "id"
    MultilingualLabel Label;  // "label"
    UIButtonRequest Req;      // "req"
    bool Hidden = false;      // "hidden"
};

struct AppAuth {
    std::string Type;                   // "type"
    std::string CodeGrantLoginPageUrl;  // "code_grant_login_page_url"
    std::string RedirectURL;            // "redirect_url"
    std::string ClientID;               // "client_id"
    std::string Secret;                 // "secret"
    std::string PartnerID;              // "partner_id"
    std::string AuthEndpoint;           // "auth_endpoint"
};

struct AppService {
    std::string Name;                                  // "name"
    std::string Alias;                                 // "alias"
    std::string Address;                               // "address"
    std::optional<std::vector<Interface>> Interfaces;  // "interfaces"
};

struct Manifest {
    std::optional<std::vector<AppConfig>> Configs;     // "configs"
    std::optional<std::vector<AppUBLock>> UIBlocks;    // "ui_blocks"
    std::optional<std::vector<UIButton>> UIButtons;    // "ui_buttons"
    AppAuth Auth;                                      // "auth"
    std::optional<std::vector<std::string>> InitFlow;  // "init_flow"
    std::optional<std::vector<AppService>> Services;   // "services"
    AppStates AppState;                                // "app_state"
    AnyValue ConfigState;                              // "config_state"

    // Fills the manifest from a file. Fields read before a decoding error
    // may already be set; discard the manifest on error.
    MaybeError LoadFromFile(const std::string& path);
};

// An empty manifest: every field empty or absent.
Manifest NewManifest();

// Records of the app-management commands.
struct Login {
    std::string Username;    // "username"
    std::string Password;    // "password"
    bool Encrypted = false;  // "encrypted"
};

struct SetTokens {
    std::string AccessToken;   // "access_token"
    std::string RefreshToken;  // "refresh_token"
    bool Encrypted = false;    // "encrypted"
    std::string TokenType;     // "token_type"
    std::int64_t ExpiresIn = 0;  // "expires_in"
    std::string Scope;         // "scope"
};

struct AuthStatus {
    std::string Status;     // "status"
    std::string ErrorText;  // "error_text"
    std::string ErrorCode;  // "error_code"
};

struct ConfigReport {
    std::string OpStatus;  // "op_status"
    AppStates AppState;    // "app_state"
};

struct ButtonActionResponse {
    std::string Operation;        // "op"
    std::string OperationStatus;  // "op_status"
    std::string Next;             // "next"
    std::string ErrorCode;        // "error_code"
    std::string ErrorText;        // "error_text"
};

void writeJson(json::Writer& w, const AnyValue& v);
void writeJson(json::Writer& w, const AppConfigUI& v);
void writeJson(json::Writer& w, const Value& v);
void writeJson(json::Writer& w, const AppConfig& v);
void writeJson(json::Writer& w, const AppUBLock& v);
void writeJson(json::Writer& w, const UIButtonRequest& v);
void writeJson(json::Writer& w, const UIButton& v);
void writeJson(json::Writer& w, const AppAuth& v);
void writeJson(json::Writer& w, const AppService& v);
void writeJson(json::Writer& w, const Manifest& v);
void writeJson(json::Writer& w, const Login& v);
void writeJson(json::Writer& w, const SetTokens& v);
void writeJson(json::Writer& w, const AuthStatus& v);
void writeJson(json::Writer& w, const ConfigReport& v);
void writeJson(json::Writer& w, const ButtonActionResponse& v);

MaybeError readJson(const json::Json& v, AnyValue& out);
MaybeError readJson(const json::Json& v, AppConfigUI& out);
MaybeError readJson(const json::Json& v, Value& out);
MaybeError readJson(const json::Json& v, AppConfig& out);
MaybeError readJson(const json::Json& v, AppUBLock& out);
MaybeError readJson(const json::Json& v, UIButtonRequest& out);
MaybeError readJson(const json::Json& v, UIButton& out);
MaybeError readJson(const json::Json& v, AppAuth& out);
MaybeError readJson(const json::Json& v, AppService& out);
MaybeError readJson(const json::Json& v, Manifest& out);
MaybeError readJson(const json::Json& v, Login& out);
MaybeError readJson(const json::Json& v, SetTokens& out);

}  // namespace duz
