#pragma once

#include "accounts.h"
#include "db.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::service {

using Form = std::multimap<std::string, std::string>;

struct ApiResult {
    int http = 200;
    nlohmann::json body;
    std::string text; // when set, the answer already written out (long lists)
    ApiResult() = default;
    ApiResult(int status, nlohmann::json answer) : http(status), body(std::move(answer)) {}
    static ApiResult ok(nlohmann::json body);
    static ApiResult refusal(int http, const std::string& reason);
};

struct UploadedFile {
    std::string content;
    std::string filename;
    std::string contentType;
};

struct StoredFile {
    std::filesystem::path path;
    std::string filename;
    std::string contentType;
};

// The account's records behind the JSON API: lists, changes, the running clock,
// tags and attachment records. Every call is scoped to one signed-in account.
class Records {
public:
    using Log = std::function<void(const std::string&)>;
    Records(Db& db, std::filesystem::path filesDir, std::size_t maxUploadBytes, Log log = {});

    // Run once before serving, after the schema exists: removes files that no record
    // names (left by a failed removal or an upload cut short) and puts in place a file
    // whose record was committed just before the process stopped. When other instances share
    // the folder, files younger than olderThan are left alone: they may be uploads in flight there.
    void sweepFiles(std::chrono::seconds olderThan = std::chrono::seconds(0));
    // Forgets operation ids older than keep (their answers are no longer sent again), outside
    // any request; the count forgotten.
    std::size_t sweepOperations(std::chrono::seconds keep = std::chrono::hours(24 * 90));

    // service is the path word ("time_cells"), action the last word ("create").
    // baseUrl (scheme://host[:port]) forms the attachment addresses in answers.
    ApiResult call(const Account& account, const std::string& service, const std::string& action, const Form& form,
                   const std::string& baseUrl);

    // Whether the upload address is the account's and unused, before its body is read.
    bool uploadAddressValid(const Account& account, const std::string& token);
    ApiResult upload(const Account& account, const std::string& token, const Form& form,
                     const std::optional<UploadedFile>& file, const std::string& baseUrl);
    std::optional<StoredFile> download(const Account& account, const std::string& key);

    static bool isMutating(const std::string& action);

    struct Call;

private:
    ApiResult dispatch(Call& c);
    // afterCommit runs only once the change is committed, still under the store's lock;
    // repeated, with the first answer, when the operation was applied before.
    ApiResult withOperationId(const Account& account, const Form& form, const std::function<ApiResult()>& run,
                              const std::function<void()>& afterCommit = {},
                              const std::function<void(const ApiResult&)>& repeated = {});
    void removeFiles(const std::vector<std::string>& names);
    void log(const std::string& line) const;

    Db& db_;
    std::filesystem::path filesDir_;
    std::size_t maxUpload_;
    Log log_;
};

} // namespace zorv::service
