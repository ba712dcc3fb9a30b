// Settings files a crash, a disk error or a hostile user may leave behind, and values that
// would not survive the file: each is read as written, refused, or moved aside, never a crash.
#include "shell/settings_store.h"

#include "printers.h"
#include "settings_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;
using zorv::SettingsDate;
using zorv::SettingsStore;
using zorv::SettingsValue;

namespace {

class SettingsHostileTest : public zorv::test::SettingsFolderTest {
protected:
    void write(const std::string& bytes)
    {
        // Recreating the folder removes the files that earlier cases moved aside, so each case
        // starts with only its own file.
        fs::remove_all(dir);
        fs::create_directory(dir);
        writeBytes(file, bytes);
    }
};

// A binary property list of the given objects (each its encoded bytes, references one byte),
// the first being the root.
std::string bplist(const std::vector<std::string>& objects)
{
    // Lays out header, objects in order, a table of one-byte offsets, then a 32-byte trailer; the
    // offsets, count and table position are each cast to one byte, so every list here must keep
    // them below 256.
    std::string out = "bplist00";
    std::string offsets;
    for (const auto& o : objects) {
        // Each object's offset is the length of the output just before that object is appended.
        offsets += static_cast<char>(out.size());
        out += o;
    }
    const std::size_t table = out.size();
    out += offsets;
    std::string trailer(32, '\0');
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    // Byte 15 takes the object count and byte 31 the offset table's position; the other trailer
    // bytes stay zero.
    trailer[15] = static_cast<char>(objects.size());
    trailer[31] = static_cast<char>(table);
    return out + trailer;
}

// A one-byte object reference, matching the reference size set in the trailer.
std::string ref(int r) { return std::string(1, static_cast<char>(r)); }

SettingsValue nestedArrays(int levels)
{
    // Wraps the integer 1 in levels arrays, so zero levels gives the bare integer; the tests
    // accept nestedArrays(MaxDepth) and refuse one level more.
    SettingsValue v = 1;
    for (int i = 0; i < levels; ++i)
        v = SettingsValue::Array { v };
    return v;
}

} // namespace

TEST_F(SettingsHostileTest, EveryDamagedByteLeavesTheFileLoadedOrMovedAside)
{
    const auto valid = zorv::encodeBinaryPropertyList(SettingsValue::Dictionary {
        { "a", "some text" }, { "weekend", SettingsValue::Array { 7, 1 } }, { "rate", 0.5 }, { "text", "\u00E9t\u00E9" } });
    for (std::size_t at = 0; at < valid.size(); ++at) {
        // XOR with 0x00 leaves the byte unchanged, so each position also checks the intact file;
        // the other masks flip the low four, the low seven and all eight bits.
        for (unsigned char b : { 0x00, 0x0F, 0x7F, 0xFF }) {
            std::string bytes(valid.begin(), valid.end());
            bytes[at] = static_cast<char>(bytes[at] ^ b);
            write(bytes);
            SettingsStore store(file);
            const auto load = store.lastLoad();
            // Either status is accepted, but a moved-aside file must hold the damaged bytes
            // unchanged, and no other status may appear.
            if (load.status == SettingsStore::LoadStatus::MovedAside)
                EXPECT_EQ(readBytes(load.movedTo), bytes) << at;
            else
                EXPECT_EQ(load.status, SettingsStore::LoadStatus::Loaded) << at;
        }
    }
}

TEST_F(SettingsHostileTest, UnsafeFilesAreMovedAside)
{
    const std::string key = "\x51" "a";
    std::vector<std::string> sharedTwice = { "\xD1" + ref(1) + ref(2), key };
    // Each entry from index 2 refers to the next one twice and the last is a plain integer, so
    // following every reference separately would reach that integer 2^40 times.
    for (int i = 2; i < 42; ++i)
        sharedTwice.push_back("\xA2" + ref(i + 1) + ref(i + 1));
    sharedTwice.push_back("\x10\x01");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "array holding itself", bplist({ "\xD1" + ref(1) + ref(2), key, "\xA1" + ref(2) }) },
        { "one array shared at 40 levels", bplist(sharedTwice) },
        { "reference past the objects", bplist({ "\xD1" + ref(1) + ref(9), key }) },
        { "length past the end", bplist({ "\xD1" + ref(1) + ref(2), key, "\x5F\x10\xF0" "abc" }) },
        { "key that is no text", bplist({ "\xD1" + ref(1) + ref(1), "\x10\x01" }) },
        { "text with NUL", bplist({ "\xD1" + ref(1) + ref(2), key, std::string("\x53x\0y", 4) }) },
        { "XML text holding a NUL", std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key><string>x\0y</string></dict></plist>", 81) },
        { "XML nested 100000 deep",
          "<?xml version=\"1.0\"?><plist><dict><key>a</key>" + [] {
              std::string s;
              for (int i = 0; i < 100000; ++i)
                  s += "<array>";
              return s;
          }() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        SettingsStore store(file);
        const auto load = store.lastLoad();
        EXPECT_EQ(load.status, SettingsStore::LoadStatus::MovedAside) << load.message;
        EXPECT_EQ(readBytes(load.movedTo), c.bytes);
        // After moving a file aside, the store must still be able to write a fresh file in its
        // place.
        store.set("b", true);
        ASSERT_TRUE(store.flush());
        EXPECT_TRUE(SettingsStore(file).boolValue("b"));
    }
}

TEST_F(SettingsHostileTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting)
{
    // A FIFO opened for reading waits for a writer, so the load must check the file type first;
    // the failed flush also leaves the FIFO where it was.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    SettingsStore store(file);
    EXPECT_EQ(store.lastLoad().status, SettingsStore::LoadStatus::Failed);
    EXPECT_NE(store.lastLoad().message.find("not a regular file"), std::string::npos);
    store.set("a", 1);
    EXPECT_FALSE(store.flush());
    EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(SettingsHostileTest, ValuesReadBackAsWritten)
{
    using D = SettingsValue::Dictionary;
    // Dictionaries whose keys are shaped like zorv: tags must come back as the same dictionaries,
    // not as null, decimal or escaped values.
    const SettingsValue::Dictionary values = {
        { "null tag", D { { "zorv:null", true } } },
        { "decimal tag", D { { "zorv:decimal", "1.50" } } },
        { "escape tag", D { { "zorv:dictionary", SettingsValue::Array { "zorv:null", true } } } },
        { "tag in a tag", D { { "zorv:null", D { { "zorv:decimal", "2" } } } } },
        { "tag beside others", D { { "zorv:null", true }, { "b", 1 } } },
        { "deepest", nestedArrays(SettingsValue::MaxDepth) },
        { "deepest tags", [] {
             // MaxDepth levels of tag-shaped dictionaries around a null, the deepest such value
             // that must still round-trip.
             SettingsValue v = nullptr;
             for (int i = 0; i < SettingsValue::MaxDepth; ++i)
                 v = D { { "zorv:dictionary", v } };
             return v;
         }() },
        { "lowest integer", std::numeric_limits<std::int64_t>::min() },
        { "last date", SettingsDate { 2147483646.5 } },
    };
    {
        SettingsStore store(file);
        for (const auto& [k, v] : values)
            store.set(k, v);
        ASSERT_TRUE(store.flush()) << store.lastError();
    }
    SettingsStore reread(file);
    ASSERT_EQ(reread.lastLoad().status, SettingsStore::LoadStatus::Loaded) << reread.lastLoad().message;
    for (const auto& [k, v] : values) {
        SCOPED_TRACE(k);
        EXPECT_EQ(reread.value(k), v);
    }
}

TEST_F(SettingsHostileTest, ValuesThatCannotBeKeptAreRefused)
{
    const struct {
        const char* name;
        std::string key;
        SettingsValue value;
        const char* mentions;
    } cases[] = {
        { "too deep", "a", nestedArrays(SettingsValue::MaxDepth + 1), "nested deeper" },
        { "NUL in a text", "a", std::string("x\0y", 3), "NUL" },
        { "NUL in a key", std::string("a\0b", 3), 1, "NUL" },
        { "NUL in a nested key", "a", SettingsValue::Dictionary { { std::string("\0", 1), 1 } }, "NUL" },
        { "broken UTF-8", "a", "\xC3(", "UTF-8" },
        { "date past 2069", "a", SettingsDate { 3e9 }, "date" },
    };
    // One store serves every case, so a refused set must leave no key behind and mark nothing
    // unsaved, as the checks after the loop require.
    SettingsStore store(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store.set(c.key, c.value);
            // Reached only when set did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(store.keys().empty());
    EXPECT_FALSE(store.hasUnsavedChanges());
}

TEST(SettingsValueJsonTest, ValuesJsonCannotHoldAreRefused)
{
    // 2^64 - 1 fits no signed 64-bit integer and is refused, while both int64 bounds are kept
    // exactly.
    EXPECT_THROW(SettingsValue::fromJson(nlohmann::json::parse("18446744073709551615")), std::invalid_argument);
    EXPECT_EQ(SettingsValue::fromJson(nlohmann::json::parse("-9223372036854775808")), SettingsValue(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(SettingsValue::fromJson(nlohmann::json::parse("9223372036854775807")), SettingsValue(std::numeric_limits<std::int64_t>::max()));
    // levels opening brackets then as many closing ones: an empty array nested levels deep.
    const auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_NO_THROW(SettingsValue::fromJson(nlohmann::json::parse(deep(SettingsValue::MaxDepth))));
    // 25000 levels, far past MaxDepth, must be refused with invalid_argument.
    EXPECT_THROW(SettingsValue::fromJson(nlohmann::json::parse(deep(25000))), std::invalid_argument);
}
