#pragma once

#include "store/record.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv {

// One request to the cloud service, as built; the HTTP client sends it. The method is POST once
// a body or a form field was added, GET otherwise.
struct ServiceRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    int timeoutSeconds = 60;
    std::string body; // form-encoded items, each starting with "&"
    bool multipart = false;
    std::vector<std::pair<std::string, std::string>> formFields; // multipart requests
    // A multipart request's file field "file": read from this path when the request is sent.
    std::string uploadFilePath;
    std::string uploadContentType;
    std::optional<nlohmann::json> userData;
    // When set, the answer's body goes to a temporary file in this folder as it arrives rather
    // than into memory (long lists); the answer then holds the file.
    std::string bodyFolder;

    RecordPtr localStoredObject; // the record the request acts on
    RecordPtr operation; // the queued operation it executes, if any
    std::string errorMsg; // set when the request failed

    std::string method() const { return body.empty() && formFields.empty() ? "GET" : "POST"; }
};

// Request types: the service path and action of each.
enum RequestType {
    RequestTaskList = 0, RequestTimeEntryList = 1, RequestExpenseList = 2, RequestEventList = 3, RequestProjectList = 4,
    RequestSettings = 5,
    RequestTaskDelete = 6, RequestTimeEntryDelete = 7, RequestExpenseDelete = 8, RequestEventDelete = 9, RequestProjectDelete = 10,
    RequestTaskUpdate = 11, RequestTimeEntryUpdate = 12, RequestExpenseUpdate = 13, RequestEventUpdate = 14, RequestProjectUpdate = 15,
    RequestTaskCreate = 16, RequestTimeEntryCreate = 17, RequestExpenseCreate = 18, RequestEventCreate = 19, RequestProjectCreate = 20,
    RequestClientList = 21, RequestClientCreate = 22, RequestClientUpdate = 23, RequestClientDelete = 24,
    RequestProjectArchive = 25, RequestProjectUnarchive = 26, RequestEvents = 27, RequestAccountDisable = 28,
    RequestTagClear = 30, RequestTimeEntryStopClock = 32,
    RequestPersonCostList = 33, RequestPersonCostUpdate = 34, RequestPersonCostCreate = 35, RequestPersonCostDelete = 36,
    RequestTaxRateList = 37, RequestTaxRateUpdate = 38, RequestTaxRateCreate = 39, RequestTaxRateDelete = 40,
    RequestFixedIncomeList = 41, RequestFixedIncomeUpdate = 42, RequestFixedIncomeCreate = 43, RequestFixedIncomeDelete = 44,
    RequestVariableIncomeList = 45, RequestVariableIncomeUpdate = 46, RequestVariableIncomeCreate = 47,
    RequestVariableIncomeDelete = 48,
    RequestAttachmentList = 49, RequestAttachmentUpdate = 50, RequestAttachmentDelete = 51, RequestAttachmentUploadURL = 52,
};

// Flags of setRequestParameters.
enum RequestParameterFlag {
    ParameterModifiedSince = 2, ParameterIncludeDeleted = 4, ParameterKey = 8, ParameterCurrentDeviceTimezone = 16,
};

class NetworkRequestFactory {
public:
    using Json = nlohmann::json;

    // Used when the "URI" setting is absent or empty: the service's own default address.
    static constexpr const char* BuiltInServiceAddress = "http://127.0.0.1:8770";

    // Read from the settings once, at first use; a change takes effect at the next start.
    static std::string baseAddress();
    static void forgetBaseAddress(); // tests and the store reset

    static std::unique_ptr<ServiceRequest> newRequestForService(const std::string& servicePath, const std::string& action);
    static std::unique_ptr<ServiceRequest> newRequestFormDataForFullURL(const std::string& address);
    // The request of a type, or nullptr for a code without one.
    static std::unique_ptr<ServiceRequest> allocRequest(int requestType);
    static std::optional<std::pair<const char*, const char*>> servicePathAndAction(int requestType);

    // Flag items, then always the interface language. Values are escaped like dictionary values:
    // a key or date from the service must not be able to add items of its own.
    static void setRequestParameters(ServiceRequest& request, int flags = 0, const std::string& value = {});
    // One escaped item per entry (values as text), then the log line of the call.
    static void setRequestParameters(ServiceRequest& request, const Json& dictionary);
    static void setFormDataRequestParameters(ServiceRequest& request, int flags = 0, const std::string& value = {});
    static void setFormDataRequestParameters(ServiceRequest& request, const Json& dictionary);

    // The interface language: the translation of "en".
    static std::string languageCode();
    // "Zorv 1.8.0 (model; system version; locale; gzip)".
    static std::string userAgent();
    // Percent-escapes everything but letters, digits and -._~!*'().
    static std::string escape(const std::string& text);
};

} // namespace zorv
