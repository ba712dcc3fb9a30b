/*
 * Builds the HTTP requests sent to the service: a fixed table maps each request type to a service
 * path and action joined to a base address cached from settings. Each request gets the same Accept
 * and User-Agent headers and a 60-second timeout. Parameters are added either as a URL-encoded
 * form body, each pair appended as "&name=value" with the value escaped, or as multipart form
 * fields left as they are. Flag parameters and dictionary members go through the same paths, and
 * every flag-parameter list ends with the interface language.
 */
#include "sync/request_factory.h"

#include "format/model_formatters.h"
#include "shell/locale_data.h"
#include "shell/settings_keys.h"
#include "shell/settings_store.h"
#include "util/log.h"

#include <QString>
#include <QSysInfo>

#include <algorithm>
#include <mutex>

#ifndef ZORV_VERSION
// Builds that define no version report "0" in the user agent.
#define ZORV_VERSION "0"
#endif

namespace zorv {

namespace {

struct Row {
    int type;
    const char* path;
    const char* action;
};

// Looked up by a linear search on type; types with no row, such as 29 or 31, give no request. Type
// 17 leads to base address + "/time_cells/" + "create".
constexpr Row Rows[] = {
    {0, "/tasks/", "list"}, {1, "/time_cells/", "list"}, {2, "/expenses/", "list"}, {3, "/log_events/", "list"},
    {4, "/projects/", "list"}, {5, "/settings/", "get"}, {6, "/tasks/", "delete"}, {7, "/time_cells/", "delete"},
    {8, "/expenses/", "delete"}, {9, "/log_events/", "delete"}, {10, "/projects/", "delete"}, {11, "/tasks/", "update"},
    {12, "/time_cells/", "update"}, {13, "/expenses/", "update"}, {14, "/log_events/", "update"},
    {15, "/projects/", "update"}, {16, "/tasks/", "create"}, {17, "/time_cells/", "create"}, {18, "/expenses/", "create"},
    {19, "/log_events/", "create"}, {20, "/projects/", "create"}, {21, "/clients/", "list"}, {22, "/clients/", "create"},
    {23, "/clients/", "update"}, {24, "/clients/", "delete"}, {25, "/projects/", "archive"},
    {26, "/projects/", "unarchive"}, {27, "/events/", "list"}, {28, "/account/", "disable"}, {30, "/tags/", "clear"},
    {32, "/time_cells/", "stop_clock"}, {33, "/person_costs/", "list"}, {34, "/person_costs/", "update"},
    {35, "/person_costs/", "create"}, {36, "/person_costs/", "delete"}, {37, "/tax_rates/", "list"},
    {38, "/tax_rates/", "update"}, {39, "/tax_rates/", "create"}, {40, "/tax_rates/", "delete"},
    {41, "/fixed_incomes/", "list"}, {42, "/fixed_incomes/", "update"}, {43, "/fixed_incomes/", "create"},
    {44, "/fixed_incomes/", "delete"}, {45, "/derivate_incomes/", "list"}, {46, "/derivate_incomes/", "update"},
    {47, "/derivate_incomes/", "create"}, {48, "/derivate_incomes/", "delete"}, {49, "/attachment_info/", "list"},
    {50, "/attachment_info/", "update"}, {51, "/attachment_info/", "delete"}, {52, "/attachment_info/", "get_upload_url"},
};

std::mutex& baseMutex()
{
    static std::mutex m;
    return m;
}

// The cached base address; empty until baseAddress first reads the settings, and again after
// forgetBaseAddress.
std::optional<std::string>& baseSlot()
{
    static std::optional<std::string> base;
    return base;
}

// Flattens a dictionary value to form text: strings as they are, null as empty, booleans as
// "true"/"false", and numbers, arrays and objects as compact JSON, so 3.5 becomes "3.5".
std::string text(const nlohmann::json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    if (v.is_boolean())
        return v.get<bool>() ? "true" : "false";
    return v.dump();
}

void addFixedHeaders(ServiceRequest& r)
{
    r.headers.emplace_back("Accept", "application/json");
    r.headers.emplace_back("User-Agent", NetworkRequestFactory::userAgent());
    r.timeoutSeconds = 60;
}

// One value serves modified_since, key and current_device_timezone alike; with
// ParameterModifiedSince and ParameterIncludeDeleted and the value "123" the items are
// modified_since=123, include_deleted=true and lang.
std::vector<std::pair<std::string, std::string>> flagItems(int flags, const std::string& value)
{
    std::vector<std::pair<std::string, std::string>> items;
    if (flags & ParameterModifiedSince)
        items.emplace_back("modified_since", value);
    if (flags & ParameterIncludeDeleted)
        items.emplace_back("include_deleted", "true");
    if (flags & ParameterKey)
        items.emplace_back("key", value);
    if (flags & ParameterCurrentDeviceTimezone)
        items.emplace_back("current_device_timezone", value);
    items.emplace_back("lang", NetworkRequestFactory::languageCode());
    return items;
}

} // namespace

std::string NetworkRequestFactory::baseAddress()
{
    std::lock_guard lock(baseMutex());
    auto& base = baseSlot();
    // The settings are read only on the first call after start or after forgetBaseAddress; an
    // unset or empty address falls back to the built-in one.
    if (!base) {
        auto uri = SettingsStore::shared().string(settings_keys::URI);
        base = uri && !uri->empty() ? *uri : std::string(BuiltInServiceAddress);
    }
    return *base;
}

void NetworkRequestFactory::forgetBaseAddress()
{
    std::lock_guard lock(baseMutex());
    baseSlot().reset();
}

std::unique_ptr<ServiceRequest> NetworkRequestFactory::newRequestForService(const std::string& servicePath,
                                                                            const std::string& action)
{
    auto r = std::make_unique<ServiceRequest>();
    r->url = baseAddress() + servicePath + action;
    addFixedHeaders(*r);
    return r;
}

std::unique_ptr<ServiceRequest> NetworkRequestFactory::newRequestFormDataForFullURL(const std::string& address)
{
    auto r = std::make_unique<ServiceRequest>();
    r->url = address;
    r->multipart = true;
    addFixedHeaders(*r);
    return r;
}

std::optional<std::pair<const char*, const char*>> NetworkRequestFactory::servicePathAndAction(int requestType)
{
    for (const auto& row : Rows)
        if (row.type == requestType)
            return std::make_pair(row.path, row.action);
    return std::nullopt;
}

std::unique_ptr<ServiceRequest> NetworkRequestFactory::allocRequest(int requestType)
{
    auto row = servicePathAndAction(requestType);
    if (!row)
        return nullptr;
    return newRequestForService(row->first, row->second);
}

void NetworkRequestFactory::setRequestParameters(ServiceRequest& request, int flags, const std::string& value)
{
    for (const auto& [name, v] : flagItems(flags, value))
        request.body += "&" + name + "=" + escape(v);
}

void NetworkRequestFactory::setRequestParameters(ServiceRequest& request, const Json& dictionary)
{
    if (dictionary.is_object())
        for (const auto& [name, v] : dictionary.items())
            request.body += "&" + name + "=" + escape(text(v));
    // The values are the user's records (and may be anyone's in a shared log): names only.
    std::string names;
    // Collects the member names from the body, each running from an "&" to the next "=" or "&":
    // "&a=1&b=2" logs "a,b". Escaped values hold no "&" or "=", so they cannot split a name.
    for (size_t at = request.body.find('&'); at != std::string::npos; at = request.body.find('&', at + 1)) {
        const size_t end = std::min(request.body.find('=', at), request.body.find('&', at + 1));
        names += (names.empty() ? "" : ",") + request.body.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    logLine("Server call URL:" + request.url + " POST members:" + names);
}

void NetworkRequestFactory::setFormDataRequestParameters(ServiceRequest& request, int flags, const std::string& value)
{
    // Multipart fields carry the same items as the URL-encoded form, including lang, but values
    // are not escaped.
    for (auto& item : flagItems(flags, value))
        request.formFields.push_back(std::move(item));
}

void NetworkRequestFactory::setFormDataRequestParameters(ServiceRequest& request, const Json& dictionary)
{
    if (dictionary.is_object())
        for (const auto& [name, v] : dictionary.items())
            request.formFields.emplace_back(name, text(v));
}

// The language sent as lang is whatever the localization gives for "en".
std::string NetworkRequestFactory::languageCode() { return ModelFormatters::localized("en"); }

std::string NetworkRequestFactory::userAgent()
{
    std::string agent = "Zorv " ZORV_VERSION " (" + QSysInfo::currentCpuArchitecture().toStdString() + "; "
        + QSysInfo::kernelType().toStdString() + " " + QSysInfo::kernelVersion().toStdString() + "; "
        + locale_data::userLocaleId() + ")";
    // Announces that compressed answers are welcome.
    std::string out;
    // Every ')' becomes "; gzip)", so the closing parenthesis of the agent string ends in ";
    // gzip)".
    for (char c : agent)
        out += c == ')' ? std::string("; gzip)") : std::string(1, c);
    return out;
}

std::string NetworkRequestFactory::escape(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Keeps ASCII letters, digits and -._~!*'() as they are; every other byte, including each
        // byte of a multi-byte UTF-8 character, becomes %XX in uppercase hex, so a space gives
        // "%20" and "é" gives "%C3%A9".
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace zorv
