#include "shell/settings_store.h"

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zorv {

namespace {

    struct PlistDeleter {
        void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
    };
    using PlistPtr = std::unique_ptr<void, PlistDeleter>;

    plist_t toNode(const SettingsValue& v);

    plist_t taggedNode(std::string_view tag, plist_t value)
    {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, std::string(tag).c_str(), value);
        return d;
    }

    plist_t toNode(const SettingsValue& v)
    {
        using T = SettingsValue::Type;
        switch (v.type()) {
        case T::Null:
            return taggedNode(SettingsStore::NullTag, plist_new_bool(1));
        case T::String:
            return plist_new_string(v.stringIf()->c_str());
        case T::Integer:
            // libplist keeps the full 64 bits, so negative numbers survive the cast.
            return plist_new_uint(static_cast<std::uint64_t>(*v.getIf<std::int64_t>()));
        case T::Boolean:
            return plist_new_bool(*v.getIf<bool>() ? 1 : 0);
        case T::Real:
            return plist_new_real(*v.getIf<double>());
        case T::Decimal:
            return taggedNode(SettingsStore::DecimalTag, plist_new_string(v.getIf<Decimal>()->toString().c_str()));
        case T::Date: {
            // libplist adds sec + usec/1e6, so a floor keeps dates before 2001 right.
            const double s = v.getIf<SettingsDate>()->secondsSinceReferenceDate;
            double whole = std::floor(s);
            auto usec = static_cast<std::int32_t>(std::llround((s - whole) * 1e6));
            if (usec >= 1000000) {
                whole += 1;
                usec -= 1000000;
            }
            return plist_new_date(static_cast<std::int32_t>(whole), usec);
        }
        case T::Data: {
            const auto& d = *v.getIf<SettingsValue::Data>();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case T::Array: {
            plist_t a = plist_new_array();
            for (const auto& e : *v.arrayIf())
                plist_array_append_item(a, toNode(e));
            return a;
        }
        case T::Dictionary: {
            plist_t d = plist_new_dict();
            for (const auto& [k, e] : *v.dictionaryIf())
                plist_dict_set_item(d, k.c_str(), toNode(e));
            return d;
        }
        }
        return plist_new_string("");
    }

    std::string takeString(char* s)
    {
        std::string r = s ? s : "";
        std::free(s);
        return r;
    }

    SettingsValue fromNode(plist_t node)
    {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b != 0;
        }
        case PLIST_UINT:
        case PLIST_UID: {
            std::uint64_t u = 0;
            if (plist_get_node_type(node) == PLIST_UINT)
                plist_get_uint_val(node, &u);
            else
                plist_get_uid_val(node, &u);
            return static_cast<std::int64_t>(u);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return d;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            return takeString(s);
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // libplist hands back a truncated second and the fraction's magnitude.
            const double fraction = usec / 1e6;
            return SettingsDate { sec < 0 ? sec - fraction : sec + fraction };
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            return SettingsValue::Data(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + length);
        }
        case PLIST_ARRAY: {
            SettingsValue::Array a;
            const std::uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i)
                a.push_back(fromNode(plist_array_get_item(node, i)));
            return a;
        }
        case PLIST_DICT: {
            SettingsValue::Dictionary d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (true) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                d.emplace(takeString(key), fromNode(item));
            }
            std::free(it);
            if (d.size() == 1) {
                const auto& [k, e] = *d.begin();
                if (k == SettingsStore::NullTag && e.type() == SettingsValue::Type::Boolean)
                    return nullptr;
                if (k == SettingsStore::DecimalTag && e.stringIf()) {
                    if (*e.stringIf() == "NaN")
                        return Decimal::notANumber();
                    if (auto dec = Decimal::fromString(*e.stringIf()))
                        return *dec;
                }
            }
            return d;
        }
        default:
            return {};
        }
    }

    std::string errnoText(const char* what, const std::filesystem::path& p, int err)
    {
        return std::string(what) + " " + p.string() + ": " + std::strerror(err);
    }

    // Writes through a temporary file beside the target so that a reader, or a
    // crash, sees either the old file or the new one, never a mix.
    bool writeAtomically(const std::filesystem::path& target, const std::vector<char>& bytes, std::string& error)
    {
        std::filesystem::path temp = target;
        temp += ".tmp-" + std::to_string(::getpid());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errnoText("cannot create", temp, errno);
            return false;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errnoText("cannot write", temp, errno);
                ::close(fd);
                ::unlink(temp.c_str());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) {
            error = errnoText("cannot sync", temp, errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        if (::close(fd) != 0) {
            error = errnoText("cannot close", temp, errno);
            ::unlink(temp.c_str());
            return false;
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            error = errnoText("cannot replace", target, errno);
            ::unlink(temp.c_str());
            return false;
        }
        // Make the rename itself durable.
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return true;
    }

    std::filesystem::path asidePath(const std::filesystem::path& file)
    {
        const std::time_t now = std::time(nullptr);
        std::tm tm {};
        gmtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        std::filesystem::path base = file;
        base += std::string(".corrupt-") + stamp;
        std::filesystem::path candidate = base;
        std::error_code ec;
        for (int i = 2; std::filesystem::exists(candidate, ec); ++i) {
            candidate = base;
            candidate += "-" + std::to_string(i);
        }
        return candidate;
    }

} // namespace

std::vector<char> encodeBinaryPropertyList(const SettingsValue& root)
{
    PlistPtr node(toNode(root));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bin, &length);
    std::vector<char> bytes;
    if (bin) {
        bytes.assign(bin, bin + length);
        plist_to_bin_free(bin);
    }
    return bytes;
}

std::optional<SettingsValue> decodePropertyList(std::span<const char> bytes)
{
    if (bytes.empty() || bytes.size() > UINT32_MAX)
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    if (!raw)
        return std::nullopt;
    PlistPtr node(raw);
    return fromNode(raw);
}

SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(const std::filesystem::path& file)
{
    open(file);
}

SettingsStore::~SettingsStore()
{
    if (hasUnsavedChanges())
        flush();
}

SettingsStore& SettingsStore::shared()
{
    static SettingsStore store;
    return store;
}

SettingsStore::LoadResult SettingsStore::open(const std::filesystem::path& file)
{
    if (hasUnsavedChanges())
        flush();
    std::lock_guard write(writeMutex_);
    std::lock_guard lock(mutex_);
    return loadLocked(file);
}

SettingsStore::LoadResult SettingsStore::loadLocked(const std::filesystem::path& file)
{
    path_ = file;
    values_.clear();
    writable_ = true;
    savedGeneration_ = ++generation_;
    LoadResult result;

    std::error_code dirError;
    if (std::filesystem::is_directory(file, dirError)) {
        result.status = LoadStatus::Failed;
        result.message = file.string() + " is a folder";
        writable_ = false;
        lastLoad_ = result;
        return result;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        std::error_code ec;
        if (!std::filesystem::exists(file, ec) && !ec) {
            result.status = LoadStatus::NoFile;
            lastLoad_ = result;
            return result;
        }
        result.message = errnoText("cannot open", file, err);
    }
    std::optional<SettingsValue> root;
    if (in) {
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            result.message = "cannot read " + file.string();
        else if ((root = decodePropertyList(bytes)) && root->dictionaryIf()) {
            values_ = *root->dictionaryIf();
            result.status = LoadStatus::Loaded;
            lastLoad_ = result;
            return result;
        } else
            result.message = file.string() + " is not a settings property list";
    }

    // Keep the unreadable file for inspection instead of overwriting it on the next flush.
    const std::filesystem::path aside = asidePath(file);
    if (::rename(file.c_str(), aside.c_str()) == 0) {
        result.status = LoadStatus::MovedAside;
        result.movedTo = aside;
        std::fprintf(stderr, "Settings: %s; moved to %s, starting with empty settings\n", result.message.c_str(), aside.c_str());
    } else {
        result.status = LoadStatus::Failed;
        result.message += "; " + errnoText("cannot move aside", file, errno);
        writable_ = false;
        std::fprintf(stderr, "Settings: %s; starting with empty settings, the file will not be written\n", result.message.c_str());
    }
    lastLoad_ = result;
    return result;
}

std::filesystem::path SettingsStore::path() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

SettingsStore::LoadResult SettingsStore::lastLoad() const
{
    std::lock_guard lock(mutex_);
    return lastLoad_;
}

std::optional<SettingsValue> SettingsStore::value(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end())
        return it->second;
    if (auto it = defaults_.find(key); it != defaults_.end())
        return it->second;
    return std::nullopt;
}

bool SettingsStore::hasStoredValue(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

std::optional<std::string> SettingsStore::string(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toString() : std::nullopt;
}

bool SettingsStore::boolValue(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toBool().value_or(false) : false;
}

std::int64_t SettingsStore::integer(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toInteger().value_or(0) : 0;
}

double SettingsStore::real(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toReal().value_or(0.0) : 0.0;
}

std::optional<Decimal> SettingsStore::decimal(std::string_view key) const
{
    auto v = value(key);
    return v ? v->toDecimal() : std::nullopt;
}

std::optional<SettingsDate> SettingsStore::date(std::string_view key) const
{
    auto v = value(key);
    if (v)
        if (const auto* d = v->getIf<SettingsDate>())
            return *d;
    return std::nullopt;
}

std::optional<SettingsValue::Array> SettingsStore::array(std::string_view key) const
{
    auto v = value(key);
    if (v)
        if (const auto* a = v->arrayIf())
            return *a;
    return std::nullopt;
}

std::optional<SettingsValue::Dictionary> SettingsStore::dictionary(std::string_view key) const
{
    auto v = value(key);
    if (v)
        if (const auto* d = v->dictionaryIf())
            return *d;
    return std::nullopt;
}

void SettingsStore::set(std::string_view key, SettingsValue value)
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        values_.emplace(std::string(key), std::move(value));
    else
        it->second = std::move(value);
    ++generation_;
}

void SettingsStore::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) {
        values_.erase(it);
        ++generation_;
    }
}

void SettingsStore::remove(std::span<const std::string_view> keys)
{
    for (auto key : keys)
        remove(key);
}

std::vector<std::string> SettingsStore::keys() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [k, v] : values_)
        out.push_back(k);
    return out;
}

SettingsValue::Dictionary SettingsStore::all() const
{
    std::lock_guard lock(mutex_);
    return values_;
}

void SettingsStore::registerDefaults(const SettingsValue::Dictionary& defaults)
{
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : defaults)
        defaults_.insert_or_assign(k, v);
}

bool SettingsStore::flush()
{
    std::lock_guard write(writeMutex_);
    std::vector<char> bytes;
    std::filesystem::path target;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (generation_ == savedGeneration_)
            return true;
        if (path_.empty())
            return true; // in memory only
        if (!writable_) {
            lastError_ = "settings file " + path_.string() + " was unreadable and is kept as it is";
            return false;
        }
        bytes = encodeBinaryPropertyList(values_);
        target = path_;
        generation = generation_;
    }
    std::string error;
    if (bytes.empty())
        error = "cannot encode the settings";
    const bool ok = error.empty() && writeAtomically(target, bytes, error);
    std::lock_guard lock(mutex_);
    if (ok) {
        savedGeneration_ = generation;
        lastError_.clear();
    } else {
        lastError_ = error;
        std::fprintf(stderr, "Settings: %s\n", error.c_str());
    }
    return ok;
}

bool SettingsStore::hasUnsavedChanges() const
{
    std::lock_guard lock(mutex_);
    return generation_ != savedGeneration_ && !path_.empty();
}

std::string SettingsStore::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

} // namespace zorv
