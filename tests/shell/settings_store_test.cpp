/*
 * Checks SettingsStore on a real file: every value kind surviving a write and a read, typed reads
 * and their conversions, and registered defaults that never reach the file. It covers flushes that
 * replace the file whole or leave it untouched on failure, unreadable files moved aside, XML
 * input, and two stores sharing one file. It also checks JSON conversion of SettingsValue, and
 * that encodeBinaryPropertyList gives the same bytes for equal values in a form libplist reads.
 * Each test gets its own folder from SettingsFolderTest.
 */
#include "shell/settings_store.h"

#include "printers.h"
#include "settings_folder.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using zorv::Decimal;
using zorv::SettingsDate;
using zorv::SettingsStore;
using zorv::SettingsValue;

namespace {

class SettingsStoreTest : public zorv::test::SettingsFolderTest {
protected:
    std::vector<std::string> dirEntries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // Sorted, so comparisons do not depend on the order in which the directory lists its
        // entries.
        std::sort(names.begin(), names.end());
        return names;
    }
};

SettingsValue::Dictionary everyKindOfValue()
{
    // One value of each kind, with edge cases: empty text, an integer past 32 bits, a date with a
    // fraction before the reference date, data holding 0 and 255, an empty nested array, and a
    // null inside a nested dictionary.
    return {
        { "text", "Zorv € ман" },
        { "empty_text", "" },
        { "integer", 42 },
        { "negative", -7 },
        { "large", std::int64_t(9'000'000'000'000'000'000) },
        { "true", true },
        { "false", false },
        { "real", 0.1 },
        { "decimal", *Decimal::fromString("0.5") },
        { "long_decimal", *Decimal::fromString("12345678901234567890.123456789") },
        { "date", SettingsDate { 409'000'000.25 } },
        { "date_before_2001", SettingsDate { -86'400.5 } },
        { "data", SettingsValue::Data { 0, 1, 254, 255 } },
        { "null", nullptr },
        { "array", SettingsValue::Array { 7, 1, "x", SettingsValue::Array {} } },
        { "dictionary", SettingsValue::Dictionary { { "a", 1 }, { "nested", SettingsValue::Dictionary { { "b", nullptr } } } } },
    };
}

TEST_F(SettingsStoreTest, EveryValueTypeSurvivesTheFile)
{
    const auto values = everyKindOfValue();
    {
        SettingsStore store(file);
        // A missing file gives NoFile, not an error, and the store starts empty.
        EXPECT_EQ(store.lastLoad().status, SettingsStore::LoadStatus::NoFile);
        for (const auto& [k, v] : values)
            store.set(k, v);
        ASSERT_TRUE(store.flush()) << store.lastError();
    }
    // The file is written as a binary property list.
    EXPECT_EQ(readBytes(file).substr(0, 8), "bplist00");

    SettingsStore reread(file);
    EXPECT_EQ(reread.lastLoad().status, SettingsStore::LoadStatus::Loaded);
    const auto all = reread.all();
    ASSERT_EQ(all.size(), values.size());
    for (const auto& [k, v] : values) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(all.contains(k));
        // Checking type() as well catches a value that comes back as a different kind.
        EXPECT_EQ(all.at(k).type(), v.type());
        EXPECT_EQ(all.at(k), v);
    }
    // 29 significant digits, more than a double holds, must come back digit for digit.
    EXPECT_EQ(reread.decimal("long_decimal")->toString(), "12345678901234567890.123456789");
    EXPECT_DOUBLE_EQ(reread.date("date_before_2001")->secondsSinceReferenceDate, -86'400.5);
}

TEST_F(SettingsStoreTest, TypedReadsConvertLikeUserDefaults)
{
    // With no path the store lives in memory only.
    SettingsStore store;
    store.set("hours_text", "7.5h");
    store.set("real", 2.9);
    store.set("yes", "YES");
    store.set("no", "no");
    store.set("int", 3);
    store.set("decimal", *Decimal::fromString("1.25"));
    store.set("list", SettingsValue::Array { 1 });

    // A leading number is read out of text, so 7.5h gives 7.5 as a real and 7 as an integer; the
    // real 2.9 becomes 2.
    EXPECT_DOUBLE_EQ(store.real("hours_text"), 7.5);
    EXPECT_EQ(store.integer("hours_text"), 7);
    EXPECT_EQ(store.integer("real"), 2);
    // YES and no are read as booleans from text, and the integer 3 counts as true.
    EXPECT_TRUE(store.boolValue("yes"));
    EXPECT_FALSE(store.boolValue("no"));
    EXPECT_TRUE(store.boolValue("int"));
    EXPECT_EQ(store.string("int"), "3");
    EXPECT_EQ(store.string("decimal"), "1.25");
    EXPECT_DOUBLE_EQ(store.real("decimal"), 1.25);
    // An array has no text form and an integer is no array, so both reads give nullopt instead of
    // converting.
    EXPECT_EQ(store.string("list"), std::nullopt);
    EXPECT_EQ(store.array("int"), std::nullopt);

    EXPECT_FALSE(store.contains("missing"));
    EXPECT_EQ(store.value("missing"), std::nullopt);
    EXPECT_EQ(store.string("missing"), std::nullopt);
    // Missing keys give false, 0 and 0.0 for the plain reads and nullopt for the optional ones.
    EXPECT_FALSE(store.boolValue("missing"));
    EXPECT_EQ(store.integer("missing"), 0);
    EXPECT_EQ(store.real("missing"), 0.0);

    store.remove("int");
    EXPECT_FALSE(store.contains("int"));
    const std::string_view both[] = { "yes", "no" };
    // The span overload removes several keys at once; keys() returns the rest in sorted order.
    store.remove(both);
    EXPECT_EQ(store.keys(), (std::vector<std::string> { "decimal", "hours_text", "list", "real" }));
}

TEST_F(SettingsStoreTest, RegisteredDefaultsAnswerReadsButAreNeverWritten)
{
    {
        SettingsStore store(file);
        store.registerDefaults({ { "ExportIncludeTime", true }, { "ExportIncludeMileage", true } });
        EXPECT_TRUE(store.boolValue("ExportIncludeTime"));
        EXPECT_TRUE(store.contains("ExportIncludeTime"));
        // contains sees the registered default, but hasStoredValue sees only values set on this
        // store.
        EXPECT_FALSE(store.hasStoredValue("ExportIncludeTime"));

        store.set("ExportIncludeMileage", false);
        EXPECT_FALSE(store.boolValue("ExportIncludeMileage"));
        store.remove("ExportIncludeMileage");
        // Removing the stored false lets the registered true show again.
        EXPECT_TRUE(store.boolValue("ExportIncludeMileage"));

        store.set("username", "ann");
        // keys() lists stored values only, so defaults are neither listed nor written by the
        // flush.
        EXPECT_EQ(store.keys(), std::vector<std::string> { "username" });
        ASSERT_TRUE(store.flush());
    }
    SettingsStore reread(file);
    EXPECT_EQ(reread.keys(), std::vector<std::string> { "username" });
    EXPECT_FALSE(reread.contains("ExportIncludeTime"));
}

TEST_F(SettingsStoreTest, FlushReplacesTheFileAndLeavesNothingBehind)
{
    SettingsStore store(file);
    // With nothing changed, flush succeeds and creates no file.
    EXPECT_TRUE(store.flush()); // nothing to write yet
    EXPECT_FALSE(fs::exists(file));

    store.set("a", 1);
    EXPECT_TRUE(store.hasUnsavedChanges());
    ASSERT_TRUE(store.flush());
    EXPECT_FALSE(store.hasUnsavedChanges());
    store.set("a", 2);
    ASSERT_TRUE(store.flush());
    // After two replacements only the final file is left, with no temporary file beside it.
    EXPECT_EQ(dirEntries(), std::vector<std::string> { "settings.plist" });
    EXPECT_EQ(SettingsStore(file).integer("a"), 2);
}

TEST_F(SettingsStoreTest, FailedWriteKeepsTheOldFileAndTheChanges)
{
    SettingsStore store(file);
    store.set("a", 1);
    ASSERT_TRUE(store.flush());
    const std::string before = readBytes(file);

    // A folder where the temporary file goes makes the write fail, even for root.
    fs::path blocker = file;
    // The temporary file is named after the settings path plus .tmp- and the process id, so a
    // folder with that name blocks it.
    blocker += ".tmp-" + std::to_string(getpid());
    fs::create_directory(blocker);
    store.set("a", 2);
    EXPECT_FALSE(store.flush());
    EXPECT_FALSE(store.lastError().empty());
    // The old file keeps its bytes and the new value stays unsaved in the store, so a later flush
    // can try again.
    EXPECT_EQ(readBytes(file), before);
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_EQ(store.integer("a"), 2);

    fs::remove(blocker);
    ASSERT_TRUE(store.flush()) << store.lastError();
    EXPECT_EQ(SettingsStore(file).integer("a"), 2);
}

TEST_F(SettingsStoreTest, UnwritableLocationFailsWithoutCrashing)
{
    writeBytes(dir / "plain-file", "x");
    // The parent path is a regular file, so no folder can hold the settings file.
    SettingsStore store(dir / "plain-file" / "settings.plist");
    store.set("a", 1);
    EXPECT_FALSE(store.flush());
    EXPECT_FALSE(store.lastError().empty());
    EXPECT_EQ(store.integer("a"), 1);
}

TEST_F(SettingsStoreTest, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty)
{
    const std::string validBinary = [] {
        auto bytes = zorv::encodeBinaryPropertyList(SettingsValue::Dictionary { { "a", "some text value" } });
        return std::string(bytes.begin(), bytes.end());
    }();
    const auto arrayRoot = zorv::encodeBinaryPropertyList(SettingsValue::Array { 1, 2 });
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "garbage", "this is not a property list" },
        { "empty", "" },
        { "truncated", validBinary.substr(0, validBinary.size() / 2) },
        { "array root", std::string(arrayRoot.begin(), arrayRoot.end()) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directory(dir);
        writeBytes(file, c.bytes);

        SettingsStore store(file);
        const auto load = store.lastLoad();
        EXPECT_EQ(load.status, SettingsStore::LoadStatus::MovedAside);
        EXPECT_FALSE(load.message.empty());
        EXPECT_TRUE(store.keys().empty());
        // The original name is freed for the next flush, and the moved copy sits in the same
        // folder under a corrupt- name with the exact bytes.
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(fs::exists(load.movedTo));
        EXPECT_EQ(load.movedTo.parent_path(), dir);
        // rfind from position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(load.movedTo.filename().string().rfind("settings.plist.corrupt-", 0), 0u);
        EXPECT_EQ(readBytes(load.movedTo), c.bytes);

        store.set("b", true);
        ASSERT_TRUE(store.flush());
        EXPECT_TRUE(SettingsStore(file).boolValue("b"));
    }
}

TEST_F(SettingsStoreTest, XmlPropertyListIsRead)
{
    writeBytes(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>URI</key><string>http://127.0.0.1:8080</string><key>n</key><integer>3</integer></dict></plist>)");
    SettingsStore store(file);
    EXPECT_EQ(store.lastLoad().status, SettingsStore::LoadStatus::Loaded);
    EXPECT_EQ(store.string("URI"), "http://127.0.0.1:8080");
    EXPECT_EQ(store.integer("n"), 3);
}

TEST_F(SettingsStoreTest, OpeningAnotherFileFlushesTheFirst)
{
    SettingsStore store(file);
    store.set("a", 1);
    const fs::path other = dir / "other.plist";
    // open writes the pending a to the first file before switching, and the store then holds only
    // what the other file has.
    store.open(other);
    EXPECT_FALSE(store.contains("a"));
    EXPECT_EQ(store.path(), other);
    EXPECT_EQ(SettingsStore(file).integer("a"), 1);
}

// The application and the command line share the file: each writes the keys it changed over
// what the other wrote, and the application takes in the other's keys while it runs.
TEST_F(SettingsStoreTest, TwoProgramsSharingTheFileKeepEachOthersKeys)
{
    SettingsStore app(file);
    app.set("theme", "dark");
    app.set("clock_uri", "old");
    ASSERT_TRUE(app.flush());

    SettingsStore cli(file);
    app.set("theme", "light"); // pending in the application while the command line writes
    cli.set("clock_uri", "x-coredata://entry/1");
    cli.set("clock_start", "2026-12-15 10:00:00");
    ASSERT_TRUE(cli.flush());

    // app does not see cli's write until it looks at the file again.
    EXPECT_FALSE(app.hasStoredValue("clock_start"));
    // The first reload takes in cli's keys; the second finds nothing written since.
    EXPECT_TRUE(app.reloadIfChangedOnDisk());
    EXPECT_FALSE(app.reloadIfChangedOnDisk()); // nothing new since
    EXPECT_EQ(app.string("clock_uri"), "x-coredata://entry/1");
    EXPECT_EQ(app.string("clock_start"), "2026-12-15 10:00:00");
    EXPECT_EQ(app.string("theme"), "light") << "a change not yet written is kept over the file's";
    EXPECT_TRUE(app.hasUnsavedChanges());

    // A flush that did not look again first still keeps the other program's removal.
    cli.remove("clock_uri");
    cli.remove("clock_start");
    ASSERT_TRUE(cli.flush());
    ASSERT_TRUE(app.flush());
    SettingsStore after(file);
    EXPECT_EQ(after.string("theme"), "light");
    EXPECT_FALSE(after.hasStoredValue("clock_uri"));
    EXPECT_FALSE(after.hasStoredValue("clock_start"));
    // The flush also brings the file's state back into app, so the keys cli removed are gone from
    // its memory too.
    EXPECT_FALSE(app.hasStoredValue("clock_uri"));
    EXPECT_FALSE(app.reloadIfChangedOnDisk()) << "its own write is not news";
}

TEST(SettingsValueTest, JsonConversion)
{
    const auto json = nlohmann::json::parse(R"({"weekend_days":[7,1],"mileage_base_rate":0.5,"mileage_unit":null,"admin":true})");
    const auto value = SettingsValue::fromJson(json);
    const auto* d = value.dictionaryIf();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->at("weekend_days"), (SettingsValue::Array { 7, 1 }));
    EXPECT_EQ(d->at("mileage_base_rate"), SettingsValue(0.5));
    // JSON null becomes a null value, and converting back gives JSON equal to the input.
    EXPECT_TRUE(d->at("mileage_unit").isNull());
    EXPECT_EQ(d->at("admin"), SettingsValue(true));
    EXPECT_EQ(value.toJson(), json);
}

} // namespace

// The bytes of a settings file depend on its values alone (equal values once written differently
// as the heap happened to lie), and another reader of binary property lists reads them.
TEST(SettingsEncodingTest, SameValuesGiveTheSameBytesThatLibplistReads)
{
    // 300 keys, each holding an array of the same data and text, plus three more keys: 303 entries
    // in all, the count libplist must report below.
    auto build = [] {
        SettingsValue::Dictionary d;
        for (int i = 0; i < 300; ++i)
            d["key" + std::to_string(i)] = SettingsValue::Array { SettingsValue::Data { 1, 2, 3 }, "same text", i, -i };
        d["date"] = SettingsDate { -1234.5 };
        d["text"] = "Grüße \u2713";
        d["real"] = 0.1;
        return SettingsValue(d);
    };
    const auto first = zorv::encodeBinaryPropertyList(build());
    // Allocations of 16 to 215 bytes, kept alive across rounds, shift where the next build's nodes
    // land on the heap, so any byte that depended on addresses would change.
    std::vector<std::unique_ptr<char[]>> churn;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i)
            churn.emplace_back(new char[16 + (round * 37 + i * 11) % 200]);
        EXPECT_EQ(zorv::encodeBinaryPropertyList(build()), first) << "round " << round;
        // Decoding the bytes and encoding the result again must give the same bytes.
        const auto reread = zorv::decodePropertyList(first);
        ASSERT_TRUE(reread);
        EXPECT_EQ(zorv::encodeBinaryPropertyList(*reread), first);
    }

    plist_t root = nullptr;
    // libplist decodes the same bytes on its own and leaves root null if it cannot.
    plist_from_bin(first.data(), static_cast<uint32_t>(first.size()), &root);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plist_dict_get_size(root), 303u);
    char* text = nullptr;
    plist_get_string_val(plist_dict_get_item(root, "text"), &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Grüße \u2713");
    // libplist hands back malloc'd copies of strings and data, so each one is released with free.
    free(text);
    // Element 3 of key299's array holds -299; it is read through libplist's unsigned getter into a
    // cast pointer and must come back as the signed value.
    plist_t item = plist_array_get_item(plist_dict_get_item(root, "key299"), 3);
    int64_t value = 0;
    plist_get_uint_val(item, reinterpret_cast<uint64_t*>(&value));
    EXPECT_EQ(value, -299);
    char* data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(plist_array_get_item(plist_dict_get_item(root, "key7"), 0), &data, &length);
    EXPECT_EQ(std::string(data, length), std::string("\x01\x02\x03"));
    free(data);
    plist_free(root);
}
