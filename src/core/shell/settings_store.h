#pragma once

#include "shell/settings_value.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Persistent key → property-list value map (the application's "user defaults").
//
// The file is a binary property list (bplist00): it keeps reals and dates
// exactly, where libplist's XML form rounds dates to whole seconds. Two value
// kinds have no property-list type and are written as one-entry dictionaries:
// a decimal as {"zorv:decimal": "<exact text>"} and a stored null as
// {"zorv:null": true}. A one-entry dictionary whose key is one of these tags is
// written as {"zorv:dictionary": [key, value]} so that it reads back as itself.
// Writes stay in memory until flush(), which replaces the file atomically. All
// members may be called from any thread.
class SettingsStore {
public:
    enum class LoadStatus {
        NoFile, // nothing there yet: the store starts empty
        Loaded,
        MovedAside, // unreadable; kept under movedTo, the store starts empty
        Failed, // unreadable and could not be moved aside: the store starts empty and will not overwrite it
    };
    struct LoadResult {
        LoadStatus status = LoadStatus::NoFile;
        std::filesystem::path movedTo;
        std::string message;
    };

    static constexpr std::string_view DecimalTag = "zorv:decimal";
    static constexpr std::string_view NullTag = "zorv:null";
    static constexpr std::string_view DictionaryTag = "zorv:dictionary";
    // Arrays and dictionaries inside one value; deeper ones are refused by set().
    static constexpr int MaxDepth = SettingsValue::MaxDepth;
    // A larger file is taken for a damaged one.
    static constexpr std::size_t MaxFileBytes = 64u << 20;

    // Why a value cannot be kept exactly (too deep, a text with NUL or not UTF-8, a date
    // out of the file's range), or nothing when it can.
    static std::optional<std::string> unstorable(const SettingsValue& value);

    SettingsStore(); // in memory only until open()
    explicit SettingsStore(const std::filesystem::path& file);
    ~SettingsStore(); // flushes what is unsaved, best effort
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Binds the store to a file and loads it, dropping the values held so far
    // (unsaved ones are flushed to the previous file first). Registered defaults stay.
    LoadResult open(const std::filesystem::path& file);
    std::filesystem::path path() const;
    LoadResult lastLoad() const;

    // The process-wide store. It is in memory only until configureShared()
    // (or open()) gives it a file; tests may point it at a temporary file.
    static SettingsStore& shared();
    static LoadResult configureShared(const std::filesystem::path& file) { return shared().open(file); }

    // The stored value, else the registered default, else nothing.
    std::optional<SettingsValue> value(std::string_view key) const;
    bool contains(std::string_view key) const { return value(key).has_value(); }
    // True only for a value that was set, whatever it is (a stored null or false included).
    bool hasStoredValue(std::string_view key) const;

    // Typed reads; a value of another kind converts as SettingsValue does.
    std::optional<std::string> string(std::string_view key) const; // text or a number's text
    bool boolValue(std::string_view key) const; // false when missing
    std::int64_t integer(std::string_view key) const; // 0 when missing
    double real(std::string_view key) const; // 0 when missing
    std::optional<Decimal> decimal(std::string_view key) const;
    std::optional<SettingsDate> date(std::string_view key) const;
    std::optional<SettingsValue::Array> array(std::string_view key) const;
    std::optional<SettingsValue::Dictionary> dictionary(std::string_view key) const;

    // Throws std::invalid_argument, storing nothing, for a value unstorable() refuses.
    void set(std::string_view key, SettingsValue value);
    void remove(std::string_view key);
    void remove(std::span<const std::string_view> keys);

    std::vector<std::string> keys() const; // stored keys, sorted; registered defaults not included
    SettingsValue::Dictionary all() const; // stored values only

    // Merged into the defaults; they answer reads of keys never set and are never written.
    void registerDefaults(const SettingsValue::Dictionary& defaults);

    // Writes the values to the file when something changed since the last
    // write. False when the write failed (the old file is left as it was and
    // the changes stay pending); lastError() says why.
    // Another program sharing the data folder (the command line beside the application)
    // may write the file too: a flush writes only the keys changed here over what the file
    // holds then.
    bool flush();
    bool hasUnsavedChanges() const;
    std::string lastError() const;

    // Reads the file again when another program replaced it since it was last read or
    // written here; the keys changed here and not yet written stay as they are. True when
    // a value changed.
    bool reloadIfChangedOnDisk();

    struct DiskStamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, seconds = 0, nanoseconds = 0;
        bool operator==(const DiskStamp&) const = default;
    };

private:
    LoadResult loadLocked(const std::filesystem::path& file);
    void mergeLocked(SettingsValue::Dictionary fromDisk);

    mutable std::mutex mutex_;
    std::mutex writeMutex_; // one writer at a time; readers are not held up by the disk
    std::filesystem::path path_;
    SettingsValue::Dictionary values_;
    SettingsValue::Dictionary defaults_;
    // Keys set (a value) or removed (nothing) here since the last write.
    std::map<std::string, std::optional<SettingsValue>, std::less<>> pending_;
    DiskStamp disk_;
    std::uint64_t generation_ = 0; // bumped by every change
    std::uint64_t savedGeneration_ = 0;
    bool writable_ = true;
    LoadResult lastLoad_;
    std::string lastError_;
};

// Property-list encoding used by the store, open for other users of bplist00.
std::vector<char> encodeBinaryPropertyList(const SettingsValue& root);
std::optional<SettingsValue> decodePropertyList(std::span<const char> bytes); // binary or XML

} // namespace zorv
