/*
 * Reads and writes the app manifest and the request and reply records around it as JSON. Every
 * record type has a writeJson that emits its keys in a fixed order, and most have a readJson built
 * on json::ObjectReader. Nested records go through writeRecordMember and record, which pick the
 * overload for the member's type. Manifest::LoadFromFile reads the whole file, parses it and fills
 * the manifest in place. AnyValue carries free-form JSON either as a parsed value or as a writer
 * callback.
 */
#include "model/manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/log.h"

namespace duz {
namespace {

using json::Json;

// Writes the key, then the overload of writeJson chosen by T. That overload must be declared for T
// where this is instantiated.
template <class T>
void writeRecordMember(json::Writer& w, std::string_view key, const T& record) {
    w.key(key);
    writeJson(w, record);
}

// The callback holds a reference to out, so it may only run while out lives; each ObjectReader
// chain below is built and read in one expression.
template <class T>
json::ObjectReader::Apply record(T& out) {
    return [&out](const Json& v) { return readJson(v, out); };
}

// A short read ends the loop at end of file or on error, and ferror tells the two apart. On error
// the partial content is dropped. An empty file gives an empty value and no error.
Result<std::string> readWholeFile(const std::string& path) {
    Result<std::string> r;
    // The fclose deleter closes the file on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        r.error = Error{"open " + path + ": " + std::strerror(errno)};
        return r;
    }
    char buf[8192];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
        r.value.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (std::ferror(file.get())) {
        r.error = Error{"read " + path + ": " + std::strerror(errno)};
        r.value.clear();
    }
    return r;
}

}  // namespace

Manifest NewManifest() { return Manifest{}; }

// Open, parse and record errors are returned unchanged after one error line is logged.
MaybeError Manifest::LoadFromFile(const std::string& path) {
    log::debug("<manifest> Loading flow from file : {}", path);
    auto content = readWholeFile(path);
    if (content.error) {
        log::error("<manifest> Can't open manifest file.");
        return content.error;
    }
    auto parsed = json::parse(content.value);
    // readJson runs only when parsing succeeded.
    MaybeError err = parsed.error ? parsed.error : readJson(parsed.value, *this);
    if (err) {
        log::error("<FlMan> Can't unmarshal manifest file.");
        return err;
    }
    return std::nullopt;
}

// The writer callback takes precedence over a parsed value. With neither set, JSON null is
// written.
void writeJson(json::Writer& w, const AnyValue& v) {
    if (v.WriteRecord) v.WriteRecord(w);
    else if (v.Parsed) w.value(*v.Parsed);
    else w.null();
}

void writeJson(json::Writer& w, const AppConfigUI& v) {
    w.beginObject();
    w.textMember("type", v.Type);
    w.anyMember("select", v.Select);
    w.endObject();
}

// Value carries only its "default", as free-form JSON.
void writeJson(json::Writer& w, const Value& v) {
    w.beginObject();
    w.anyMember("default", v.Default);
    w.endObject();
}

// The ui and val members are nested objects written through their own overloads.
void writeJson(json::Writer& w, const AppConfig& v) {
    w.beginObject();
    w.textMember("id", v.ID);
    w.textMapMember("label", v.Label);
    w.textMember("val_t", v.ValT);
    writeRecordMember(w, "ui", v.UI);
    writeRecordMember(w, "val", v.Val);
    w.boolMember("is_required", v.IsRequired);
    w.textMember("config_point", v.ConfigPoint);
    w.boolMember("hidden", v.Hidden);
    w.endObject();
}

void writeJson(json::Writer& w, const AppUBLock& v) {
    w.beginObject();
    w.textMember("id", v.ID);
    w.textMapMember("header", v.Header);
    w.textMapMember("text", v.Text);
    w.textListMember("configs", v.Configs);
    w.textListMember("buttons", v.Buttons);
    w.textMapMember("footer", v.Footer);
    w.boolMember("hidden", v.Hidden);
    w.endObject();
}

void writeJson(json::Writer& w, const UIButtonRequest& v) {
    w.beginObject();
    w.textMember("serv", v.Serv);
    w.textMember("intf_t", v.IntfT);
    w.textMember("val", v.Val);
    w.endObject();
}

void writeJson(json::Writer& w, const UIButton& v) {
    w.beginObject();
    w.textMember("id", v.ID);
    w.textMapMember("label", v.Label);
    writeRecordMember(w, "req", v.Req);
    w.boolMember("hidden", v.Hidden);
    w.endObject();
}

void writeJson(json::Writer& w, const AppAuth& v) {
    w.beginObject();
    w.textMember("type", v.Type);
    w.textMember("code_grant_login_page_url", v.CodeGrantLoginPageUrl);
    w.textMember("redirect_url", v.RedirectURL);
    w.textMember("client_id", v.ClientID);
    w.textMember("secret", v.Secret);
    w.textMember("partner_id", v.PartnerID);
    w.textMember("auth_endpoint", v.AuthEndpoint);
    w.endObject();
}

void writeJson(json::Writer& w, const AppService& v) {
    w.beginObject();
    w.textMember("name", v.Name);
    w.textMember("alias", v.Alias);
    w.textMember("address", v.Address);
    json::writeRecordList(w, "interfaces", v.Interfaces);
    w.endObject();
}

// Keys are written in the same order readJson below reads them.
void writeJson(json::Writer& w, const Manifest& v) {
    w.beginObject();
    json::writeRecordList(w, "configs", v.Configs);
    json::writeRecordList(w, "ui_blocks", v.UIBlocks);
    json::writeRecordList(w, "ui_buttons", v.UIButtons);
    writeRecordMember(w, "auth", v.Auth);
    w.textListMember("init_flow", v.InitFlow);
    json::writeRecordList(w, "services", v.Services);
    writeRecordMember(w, "app_state", v.AppState);
    writeRecordMember(w, "config_state", v.ConfigState);
    w.endObject();
}

void writeJson(json::Writer& w, const Login& v) {
    w.beginObject();
    w.textMember("username", v.Username);
    w.textMember("password", v.Password);
    w.boolMember("encrypted", v.Encrypted);
    w.endObject();
}

void writeJson(json::Writer& w, const SetTokens& v) {
    w.beginObject();
    w.textMember("access_token", v.AccessToken);
    w.textMember("refresh_token", v.RefreshToken);
    w.boolMember("encrypted", v.Encrypted);
    w.textMember("token_type", v.TokenType);
    // expires_in goes out through intMember and comes back in through int64.
    w.intMember("expires_in", v.ExpiresIn);
    w.textMember("scope", v.Scope);
    w.endObject();
}

void writeJson(json::Writer& w, const AuthStatus& v) {
    w.beginObject();
    w.textMember("status", v.Status);
    w.textMember("error_text", v.ErrorText);
    w.textMember("error_code", v.ErrorCode);
    w.endObject();
}

// Nests the app states under "app_state" through the AppStates writer.
void writeJson(json::Writer& w, const ConfigReport& v) {
    w.beginObject();
    w.textMember("op_status", v.OpStatus);
    writeRecordMember(w, "app_state", v.AppState);
    w.endObject();
}

void writeJson(json::Writer& w, const ButtonActionResponse& v) {
    w.beginObject();
    w.textMember("op", v.Operation);
    w.textMember("op_status", v.OperationStatus);
    w.textMember("next", v.Next);
    w.textMember("error_code", v.ErrorCode);
    w.textMember("error_text", v.ErrorText);
    w.endObject();
}

// Reading clears WriteRecord, so a value read from JSON writes back as its parsed form rather than
// through an earlier callback.
MaybeError readJson(const Json& v, AnyValue& out) {
    out.WriteRecord = nullptr;
    return json::readAny(v, out.Parsed);
}

MaybeError readJson(const Json& v, AppConfigUI& out) {
    return json::ObjectReader("AppConfigUI").text("type", out.Type).any("select", out.Select).read(v);
}

MaybeError readJson(const Json& v, Value& out) {
    return json::ObjectReader("Value").any("default", out.Default).read(v);
}

// ui and val are read as nested objects by their own readJson overloads through record.
MaybeError readJson(const Json& v, AppConfig& out) {
    return json::ObjectReader("AppConfig")
        .text("id", out.ID)
        .textMap("label", out.Label)
        .text("val_t", out.ValT)
        .field("ui", record(out.UI))
        .field("val", record(out.Val))
        .boolean("is_required", out.IsRequired)
        .text("config_point", out.ConfigPoint)
        .boolean("hidden", out.Hidden)
        .read(v);
}

MaybeError readJson(const Json& v, AppUBLock& out) {
    return json::ObjectReader("AppUBLock")
        .text("id", out.ID)
        .textMap("header", out.Header)
        .textMap("text", out.Text)
        .textList("configs", out.Configs)
        .textList("buttons", out.Buttons)
        .textMap("footer", out.Footer)
        .boolean("hidden", out.Hidden)
        .read(v);
}

MaybeError readJson(const Json& v, UIButtonRequest& out) {
    return json::ObjectReader("UIButtonRequest")
        .text("serv", out.Serv)
        .text("intf_t", out.IntfT)
        .text("val", out.Val)
        .read(v);
}

MaybeError readJson(const Json& v, UIButton& out) {
    return json::ObjectReader("UIButton")
        .text("id", out.ID)
        .textMap("label", out.Label)
        .field("req", record(out.Req))
        .boolean("hidden", out.Hidden)
        .read(v);
}

MaybeError readJson(const Json& v, AppAuth& out) {
    return json::ObjectReader("AppAuth")
        .text("type", out.Type)
        .text("code_grant_login_page_url", out.CodeGrantLoginPageUrl)
        .text("redirect_url", out.RedirectURL)
        .text("client_id", out.ClientID)
        .text("secret", out.Secret)
        .text("partner_id", out.PartnerID)
        .text("auth_endpoint", out.AuthEndpoint)
        .read(v);
}

MaybeError readJson(const Json& v, AppService& out) {
    return json::ObjectReader("AppService")
        .text("name", out.Name)
        .text("alias", out.Alias)
        .text("address", out.Address)
        .field("interfaces", json::recordList(out.Interfaces, "interfaces"))
        .read(v);
}

// Lists of records go through recordList, and the single nested records auth, app_state and
// config_state go through record.
MaybeError readJson(const Json& v, Manifest& out) {
    return json::ObjectReader("Manifest")
        .field("configs", json::recordList(out.Configs, "configs"))
        .field("ui_blocks", json::recordList(out.UIBlocks, "ui_blocks"))
        .field("ui_buttons", json::recordList(out.UIButtons, "ui_buttons"))
        .field("auth", record(out.Auth))
        .textList("init_flow", out.InitFlow)
        .field("services", json::recordList(out.Services, "services"))
        .field("app_state", record(out.AppState))
        .field("config_state", record(out.ConfigState))
        .read(v);
}

MaybeError readJson(const Json& v, Login& out) {
    return json::ObjectReader("Login")
        .text("username", out.Username)
        .text("password", out.Password)
        .boolean("encrypted", out.Encrypted)
        .read(v);
}

// ExpiresIn is read as a 64-bit integer.
MaybeError readJson(const Json& v, SetTokens& out) {
    return json::ObjectReader("SetTokens")
        .text("access_token", out.AccessToken)
        .text("refresh_token", out.RefreshToken)
        .boolean("encrypted", out.Encrypted)
        .text("token_type", out.TokenType)
        .int64("expires_in", out.ExpiresIn)
        .text("scope", out.Scope)
        .read(v);
}

}  // namespace duz
