// Statements are kept for reuse between requests; reuse must never leak one use's values into
// another's, nor hand one statement to two users at once.
#include "db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace zorv::service;

TEST(ServiceDb, ReusedStatementsKeepTheirUsesApart)
{
    char tmpl[] = "/tmp/zorv-db-test-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    {
        SqliteDb db((dir / "t.sqlite").string());
        db.exec("CREATE TABLE t(v TEXT)");
        {
            // The same text twice at once, the outer one mid-way through its rows.
            Stmt(db, "INSERT INTO t(v) VALUES(?)").bind(1, "a").run();
            Stmt(db, "INSERT INTO t(v) VALUES(?)").bind(1, "b").run();
            Stmt outer(db, "SELECT v FROM t ORDER BY v");
            ASSERT_TRUE(outer.step());
            EXPECT_EQ(outer.text(0), "a");
            Stmt inner(db, "SELECT v FROM t ORDER BY v");
            ASSERT_TRUE(inner.step());
            EXPECT_EQ(inner.text(0), "a");
            ASSERT_TRUE(outer.step());
            EXPECT_EQ(outer.text(0), "b");
        }
        // A statement taken up again starts from its first row with nothing bound.
        Stmt again(db, "INSERT INTO t(v) VALUES(?)");
        again.run();
        Stmt count(db, "SELECT COUNT(*), COUNT(v) FROM t");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.integer(0), 3);
        EXPECT_EQ(count.integer(1), 2);

        // A failed step leaves the statement fit for the next use.
        db.exec("CREATE TABLE u(k TEXT UNIQUE)");
        Stmt(db, "INSERT INTO u(k) VALUES(?)").bind(1, "x").run();
        EXPECT_THROW(Stmt(db, "INSERT INTO u(k) VALUES(?)").bind(1, "x").run(), DbError);
        Stmt(db, "INSERT INTO u(k) VALUES(?)").bind(1, "y").run();
        {
            Transaction tx(db);
            Stmt(db, "INSERT INTO u(k) VALUES(?)").bind(1, "z").run();
        } // rolled back
        Transaction tx(db);
        Stmt(db, "INSERT INTO u(k) VALUES(?)").bind(1, "w").run();
        tx.commit();
        Stmt keys(db, "SELECT group_concat(k, '') FROM (SELECT k FROM u ORDER BY k)");
        ASSERT_TRUE(keys.step());
        EXPECT_EQ(keys.text(0), "wxy");
    }
    std::filesystem::remove_all(dir);
}
