/*
 * Checks the on-disk store against a fixed table layout and against what direct readers of the
 * file rely on. The layout must be exact, join tables must have two-column keys, the journal must
 * be WAL, dates must be seconds and decimals must add in SQL. Keys must never repeat, the store
 * identifier must be stable, files that are not stores must be refused and left untouched, a
 * locked file must give a clear error, and normalize must fold text as shown. The Sqlite helper
 * opens the fixture's file read-only and returns rows as strings, beside the store's own
 * connection.
 */
#include "store_fixture.h"

#include "store/normalize.h"

#include <sqlite3.h>

#include <QFile>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace zorv;
using namespace zorv::test;

namespace {

// The layout other programs read (the charts query these tables directly), written out by hand.
const char* ExpectedLayout = R"(
ZATTACHMENTINFO: Z_PK INTEGER, ZKEY VARCHAR, ZFILENAME VARCHAR, ZLOCALFILENAME VARCHAR, ZCONTENTTYPE VARCHAR, ZFILESIZE INTEGER, ZDATAKEY VARCHAR, ZURL VARCHAR, ZSTOREDLOCALLY INTEGER, ZSTOREDREMOTELY INTEGER, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZRELATEDTASK INTEGER, ZRELATEDCLIENT INTEGER, ZRELATEDTIMEENTRY INTEGER, ZRELATEDEXPENSE INTEGER, ZRELATEDLOGEVENT INTEGER
ZCLIENT: Z_PK INTEGER, ZKEY VARCHAR, ZNAME VARCHAR, ZNORMALIZEDNAME VARCHAR, ZADDRESS VARCHAR, ZPHONE VARCHAR, ZFAX VARCHAR, ZEMAIL VARCHAR, ZFISCALNUMBER VARCHAR, ZNOTES VARCHAR, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER
ZEXPENSE: Z_PK INTEGER, ZKEY VARCHAR, ZEXPENSETYPE INTEGER, ZDESC VARCHAR, ZNORMALIZEDDESC VARCHAR, ZDATEUTC TIMESTAMP, ZDATETIME TIMESTAMP, ZAMOUNT DECIMAL, ZTAXRATE DECIMAL, ZQUANTITY DECIMAL, ZSTARTVALUE DECIMAL, ZBASEMILEAGERATE DECIMAL, ZNONBILLABLE INTEGER, ZAPPROVEDLEVEL INTEGER, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZRELATEDTASK INTEGER
ZFIXEDINCOME: Z_PK INTEGER, ZKEY VARCHAR, ZDESC VARCHAR, ZNORMALIZEDDESC VARCHAR, ZAMOUNT DECIMAL, ZDATEUTC TIMESTAMP, ZDATE TIMESTAMP, ZNOTES VARCHAR, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZRELATEDTASK INTEGER, ZRELATEDCLIENT INTEGER
ZLOGEVENT: Z_PK INTEGER, ZKEY VARCHAR, ZDESC VARCHAR, ZNORMALIZEDDESC VARCHAR, ZCATEGORY VARCHAR, ZDATEUTC TIMESTAMP, ZDATETIME TIMESTAMP, ZAPPROVEDLEVEL INTEGER, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZRELATEDTASK INTEGER
ZPERSON: Z_PK INTEGER, ZKEY VARCHAR, ZNAME VARCHAR, ZNORMALIZEDNAME VARCHAR, ZEMAIL VARCHAR, ZACTIVE INTEGER, ZADMIN INTEGER, ZEXTERNAL INTEGER, ZEXTERNALID VARCHAR, ZDAILYHOURKHOURS FLOAT, ZSTARTDATEUTC TIMESTAMP, ZSTARTDATE TIMESTAMP, ZENDDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER
ZPERSONCOST: Z_PK INTEGER, ZKEY VARCHAR, ZAMOUNTPERHOUR DECIMAL, ZCURRENCY VARCHAR, ZSTARTDATEUTC TIMESTAMP, ZENDDATEUTC TIMESTAMP, ZSTARTDATE TIMESTAMP, ZENDDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPERSON INTEGER
ZPROJECT: Z_PK INTEGER, ZKEY VARCHAR, ZNAME VARCHAR, ZNORMALIZEDNAME VARCHAR, ZCODE VARCHAR, ZBUDGET DECIMAL, ZCOMPLETE INTEGER, ZNOTES VARCHAR, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDCLIENT INTEGER
ZQUEUEDOPERATION: Z_PK INTEGER, ZSEQUENCENUMBER INTEGER, ZOPERATIONTYPE INTEGER, ZENTITYCLASS VARCHAR, ZRELATEDENTITYID VARCHAR, ZPARAMETERS BLOB, ZUNDOPARAMETERS BLOB, ZSTATUS INTEGER, ZSERVERRESPONSETYPE INTEGER, ZSERVERRESPONSE VARCHAR
ZTAG: Z_PK INTEGER, ZNAME VARCHAR, ZNORMALIZEDNAME VARCHAR, ZENTITYDELETED INTEGER
ZTASK: Z_PK INTEGER, ZKEY VARCHAR, ZNAME VARCHAR, ZNORMALIZEDNAME VARCHAR, ZCODE VARCHAR, ZEFFORT FLOAT, ZPERCENTAGECOMPLETE FLOAT, ZDUEDATEUTC TIMESTAMP, ZDUEDATE TIMESTAMP, ZLEVEL INTEGER, ZMINUTESWORKED TIMESTAMP, ZNOTES VARCHAR, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZDIRECTPARENT INTEGER
ZTAXRATE: Z_PK INTEGER, ZKEY VARCHAR, ZNAME VARCHAR, ZNORMALIZEDNAME VARCHAR, ZDESC VARCHAR, ZNORMALIZEDDESC VARCHAR, ZVALUE DECIMAL, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER
ZTEAMMEMBER: Z_PK INTEGER, ZKEY VARCHAR, ZMANAGER INTEGER, ZENTITYDELETED INTEGER, ZRELATEDPERSON INTEGER, ZRELATEDPROJECT INTEGER
ZTIMEENTRY: Z_PK INTEGER, ZKEY VARCHAR, ZDESC VARCHAR, ZNORMALIZEDDESC VARCHAR, ZDATEUTC TIMESTAMP, ZDATETIME TIMESTAMP, ZHOURS FLOAT, ZSTARTTIME INTEGER, ZNONBILLABLE INTEGER, ZAPPROVEDLEVEL INTEGER, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZRELATEDTASK INTEGER
ZVARIABLEINCOME: Z_PK INTEGER, ZKEY VARCHAR, ZVARIABLEINCOMETYPE INTEGER, ZAMOUNTPERUNIT DECIMAL, ZDESC VARCHAR, ZNORMALIZEDDESC VARCHAR, ZSTARTDATEUTC TIMESTAMP, ZENDDATEUTC TIMESTAMP, ZSTARTDATE TIMESTAMP, ZENDDATE TIMESTAMP, ZNOTES VARCHAR, ZMODIFICATIONDATE TIMESTAMP, ZENTITYDELETED INTEGER, ZRELATEDPROJECT INTEGER, ZRELATEDTASK INTEGER, ZRELATEDCLIENT INTEGER
Z_2RELATEDTAGS: Z_2RELATEDCLIENTS INTEGER, Z_10RELATEDTAGS INTEGER
Z_3RELATEDTAGS: Z_3RELATEDEXPENSES INTEGER, Z_10RELATEDTAGS1 INTEGER
Z_5RELATEDTAGS: Z_5RELATEDLOGEVENTS INTEGER, Z_10RELATEDTAGS2 INTEGER
Z_8RELATEDTAGS: Z_8RELATEDPROJECTS INTEGER, Z_10RELATEDTAGS3 INTEGER
Z_10RELATEDTASKS: Z_11RELATEDTASKS INTEGER, Z_10RELATEDTAGS4 INTEGER
Z_10RELATEDTIMEENTRIES: Z_14RELATEDTIMEENTRIES INTEGER, Z_10RELATEDTAGS5 INTEGER
)";

// Casting to unsigned char before toupper keeps bytes above 127 from being passed as negative
// values, which is undefined. Used so that column names and declared types compare without regard
// to case.
std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Read-only connection for inspecting the file. rows reports a statement that fails to prepare
// through EXPECT and still returns whatever rows were read.
struct Sqlite {
    sqlite3* db = nullptr;
    // Read-only, so the checks cannot change the file the store has open.
    explicit Sqlite(const std::string& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr); }
    ~Sqlite() { sqlite3_close(db); }
    // A NULL column comes back as the text "NULL" and every other value as SQLite's text
    // conversion of it, so numbers are compared as strings such as "12.45".
    std::vector<std::vector<std::string>> rows(const std::string& sql)
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        // st stays null when prepare fails, so the loop is skipped, and sqlite3_finalize accepts
        // the null.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto t = sqlite3_column_text(st, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }
};

using LayoutTest = StoreFixture;

} // namespace

TEST_F(LayoutTest, EveryTableHasExactlyTheExpectedColumnsAndTypes)
{
    Sqlite db(path);
    std::istringstream in(ExpectedLayout);
    std::string line;
    std::set<std::string> expectedTables;
    // Each line reads TABLE: NAME TYPE, NAME TYPE. The raw string starts with a newline, and the
    // empty first line it gives is skipped.
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::string table = line.substr(0, line.find(':'));
        expectedTables.insert(table);
        std::map<std::string, std::string> expected;
        std::istringstream cols(line.substr(line.find(':') + 1));
        std::string col;
        // Splitting on commas leaves a leading space on each column, which >> skips.
        while (std::getline(cols, col, ',')) {
            std::istringstream parts(col);
            std::string name, type;
            parts >> name >> type;
            expected[name] = type;
        }
        std::map<std::string, std::string> actual;
        // table_info rows hold cid, name and declared type first; name and type are upper-cased
        // because SQLite keeps them as they were declared.
        for (const auto& row : db.rows("PRAGMA table_info(" + table + ")"))
            actual[upper(row[1])] = upper(row[2]);
        // Comparing maps checks the set of columns and their types, but not their order.
        EXPECT_EQ(actual, expected) << table;
    }
    // Join tables are keyed over both columns.
    auto pk = db.rows("SELECT name FROM pragma_table_info('Z_3RELATEDTAGS') WHERE pk > 0");
    EXPECT_EQ(pk.size(), 2u);
    // Nothing else but the store's own metadata.
    for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'"))
        if (!expectedTables.count(upper(row[0])))
            EXPECT_TRUE(row[0] == "Z_PRIMARYKEY" || row[0] == "Z_METADATA") << row[0];
    // SQLite reports the journal mode in lower case. WAL mode is recorded in the file, so this
    // separate connection sees what the store set.
    EXPECT_EQ(db.rows("PRAGMA journal_mode")[0][0], "wal");
}

TEST_F(LayoutTest, DatesAreSecondsSinceTwoThousandOneAndDecimalsSumInSql)
{
    // Only the first expense gets a date, and the date query below filters on ZDATEUTC IS NOT
    // NULL, so it reads exactly that row.
    auto e = main->insert("Expense");
    e->setValue("dateUTC", day(2012, 3, 5));
    e->setValue("amount", *Decimal::fromString("12.35"));
    auto e2 = main->insert("Expense");
    e2->setValue("amount", *Decimal::fromString("0.1"));
    auto big = main->insert("Expense");
    // 29 significant digits, more than a double keeps, so reading the value back exactly needs
    // more than a double's precision.
    auto exact = *Decimal::fromString("12345678901234567890.123456789");
    big->setValue("amount", exact);
    ASSERT_FALSE(main->save());
    Sqlite db(path);
    // A whole number of seconds may be kept as an integer by the column's numeric affinity; it is
    // the same number to every query.
    EXPECT_EQ(db.rows("SELECT printf('%.1f', ZDATEUTC), typeof(ZDATEUTC) IN ('real', 'integer') FROM ZEXPENSE WHERE ZDATEUTC IS NOT NULL")[0],
              (std::vector<std::string>{"352598400.0", "1"}));
    // Z_PK < 3 takes the first two inserts, whose keys are 1 and 2 on a fresh store: 12.35 + 0.1
    // summed in SQL and printed to two places gives 12.45.
    EXPECT_EQ(db.rows("SELECT printf('%.2f', SUM(ZAMOUNT)) FROM ZEXPENSE WHERE Z_PK < 3")[0][0], "12.45");

    // Read back exactly, also past the digits a double keeps.
    ObjectContext other(store);
    // Sorted by amount in ascending order: 0.1, then 12.35, then the large value.
    auto fetched = other.fetchAll(FetchRequest("Expense", {}, {{"amount"}}));
    ASSERT_EQ(fetched.size(), 3u);
    EXPECT_EQ(fetched[0]->decimal("amount")->toString(), "0.1");
    EXPECT_EQ(fetched[1]->decimal("amount")->toString(), "12.35");
    EXPECT_EQ(fetched[2]->decimal("amount")->toString(), exact.toString());
}

TEST_F(LayoutTest, KeysAreNeverReusedEvenAfterTheHighestRecordIsDeletedAndTheStoreReopened)
{
    auto a = main->insert("Tag");
    auto b = main->insert("Tag");
    ASSERT_FALSE(main->save());
    // On a fresh store the second insert gets key 2 at its first save.
    EXPECT_EQ(b->objectID().pk, 2);
    main->deleteObject(b);
    ASSERT_FALSE(main->save());
    // main, the factory's configuration and store are all released, so the open below starts from
    // the file alone.
    main.reset();
    MediatorFactory::instance().configure(nullptr);
    store.reset();

    auto reopened = PersistentStore::open(path);
    ObjectContext ctx(reopened);
    auto c = ctx.insert("Tag");
    ASSERT_FALSE(ctx.save());
    // Key 2 was both deleted and the highest. A store that took the next key from MAX(Z_PK) would
    // give 2 again, so getting 3 shows the key counter survives the reopen.
    EXPECT_EQ(c->objectID().pk, 3);
    // The URI is built from the store identifier, the entity name and the key with a p in front.
    EXPECT_EQ(c->uri(), "x-coredata://" + reopened->identifier() + "/Tag/p3");
}

TEST_F(LayoutTest, StoreIdentifierIsKeptAcrossOpenings)
{
    auto again = PersistentStore::open(path);
    // Opening the same file again must yield the same identifier, so the identifier cannot be made
    // anew on each open.
    EXPECT_EQ(again->identifier(), store->identifier());
    EXPECT_EQ(store->identifier().size(), 36u);
}

TEST_F(LayoutTest, RefusesFilesThatAreNotStoresAndLeavesThemUntouched)
{
    struct Case {
        const char* name;
        std::string content;
        const char* expected;
    };
    // A valid SQLite file holding an unrelated table; open must refuse it as a store and leave its
    // bytes as they were.
    std::string otherDb = folder() + "/other.sqlite";
    {
        sqlite3* db = nullptr;
        sqlite3_open(otherDb.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE notes (x TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // For each file the error must name the file's path and contain the expected phrase, and
    // afterwards the file's text must be unchanged.
    for (const Case& c : {Case{"text.sqlite", "hello, this is not a database at all, but it is long enough ..........", "not a SQLite database"}}) {
        std::string file = folder() + "/" + c.name;
        // The temporary ofstream writes and closes at the end of this statement, before open reads
        // the file.
        std::ofstream(file) << c.content;
        try {
            PersistentStore::open(file);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        std::ifstream back(file);
        std::string content((std::istreambuf_iterator<char>(back)), {});
        EXPECT_EQ(content, c.content);
    }
    // Bytes are read before and after the refused open, so any write to the file, even to its
    // header, shows up as a difference.
    QFile before(QString::fromStdString(otherDb));
    before.open(QIODevice::ReadOnly);
    QByteArray bytes = before.readAll();
    EXPECT_THROW(PersistentStore::open(otherDb), StoreError);
    QFile after(QString::fromStdString(otherDb));
    after.open(QIODevice::ReadOnly);
    EXPECT_EQ(after.readAll(), bytes);
}

TEST_F(LayoutTest, ALockedStoreIsAClearError)
{
    // Another program holds the whole file: every connection of ours must be closed first.
    main.reset();
    MediatorFactory::instance().configure(nullptr);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // With exclusive locking mode and an open write transaction, the lock is held until the
    // ROLLBACK below, so every access by the store meets a locked file.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO ZTAG (Z_PK) VALUES (99);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Either outcome passes. open may throw a StoreError that says locked, or open may succeed and
    // the failure come from save, whose message must then name the file path.
    try {
        auto s = PersistentStore::open(path);
        ObjectContext ctx(s);
        ctx.insert("Tag");
        auto error = ctx.save();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->message.find(path), std::string::npos) << error->message;
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    // Releases the lock and closes the outside connection before the test ends.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The expected folding drops spaces, tabs and line separators, strips accents, lower-cases, keeps
// hyphens and digits, and leaves ß as it is. A string of only spaces and an empty string both fold
// to empty.
TEST(Normalize, FoldsAccentsSpaceAndCase)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" \u00C9mile Zola\n", "emilezola"}, {"\u00C7a Va", "cava"}, {"Tag-1", "tag-1"}, {"   ", ""}, {"", ""},
        {"Stra\u00DFe", "stra\u00DFe"}, {"\u0130stanbul", "istanbul"}, {"A\u2028B\tC", "abc"}, {"\u00E5ngstr\u00F6m", "angstrom"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize(c.in), c.out) << c.in;
}
