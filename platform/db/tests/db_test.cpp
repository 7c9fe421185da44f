#include <gtest/gtest.h>
#include <unistd.h>

#include "db_fixture.h"
#include "platform/db/db.h"
#include "platform/win/debug_output.h"

namespace platform::db {
namespace {

using vxtest::TempFolder;

class SqliteBook : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.Path("book.db");
    ASSERT_EQ(vxtest::RunSql(path_,
                             "CREATE TABLE t(i INTEGER, big BIGINT, r REAL, s TEXT, n TEXT, b BLOB, d DATE);"
                             "INSERT INTO t VALUES(42, 13812345678, 1.5, 'abc', NULL, x'0102', "
                             "'2024-05-06 07:08:09');"
                             "INSERT INTO t VALUES(-7, 9223372036854775807, 0, '电话', NULL, NULL, NULL);"),
              "");
    conn_ = MakeConnection({folder_.dir()});
  }

  size_t Rows() { return static_cast<size_t>(vxtest::QueryInt(path_, "SELECT count(*) FROM t")); }

  TempFolder folder_;
  std::string path_;
  std::unique_ptr<DbConnection> conn_;
};

TEST_F(SqliteBook, ReadsEveryStorageClassWithItsTypeCode) {
  ASSERT_TRUE(conn_->Open("Driver=SQLite3;Database=" + path_)) << conn_->Errors().front();
  EXPECT_EQ(conn_->State(), 1);
  auto rs = conn_->Execute("SELECT i, big, r, s, n, b, d FROM t ORDER BY rowid");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->FieldCount(), 7);
  EXPECT_EQ(rs->RecordCount(), 2u);
  const DbValue& i = rs->Collect(0);
  EXPECT_EQ(i.type, dbtype::kInt64);
  EXPECT_EQ(i.integer, 42);
  EXPECT_EQ(rs->Collect(1).integer, 13812345678LL);
  EXPECT_EQ(rs->Collect(2).type, dbtype::kDouble);
  EXPECT_EQ(rs->Collect("S").text, "abc");
  EXPECT_EQ(rs->Collect(4).type, dbtype::kNull);
  EXPECT_EQ(rs->Collect(5).type, dbtype::kBytes);
  EXPECT_EQ(rs->Collect(6).type, dbtype::kText);  // a declared date stays text
  EXPECT_EQ(rs->Collect(6).text, "2024-05-06 07:08:09");
  rs->MoveNext();
  EXPECT_EQ(rs->Collect(1).integer, 9223372036854775807LL);
  EXPECT_EQ(rs->Collect(3).text, "电话");
  EXPECT_THROW(rs->Collect(7), DbFieldError);
  EXPECT_THROW(rs->Collect("nope"), DbFieldError);
  rs->MoveNext();
  EXPECT_TRUE(rs->Eof());
  EXPECT_THROW(rs->Collect(0), DbFieldError);
}

TEST_F(SqliteBook, RefusesEverythingButOneReadingStatement) {
  ASSERT_TRUE(conn_->Open("sqlite:" + path_));
  const std::string attached = folder_.Path("made.db");
  const char* refused[] = {
      "",
      "   -- nothing",
      "INSERT INTO t VALUES(1,1,1,'x',NULL,NULL,NULL)",
      "DELETE FROM t",
      "UPDATE t SET s='x'",
      "DROP TABLE t",
      "CREATE TABLE u(a)",
      "SELECT 1; DELETE FROM t",
      "SELECT * FROM t; SELECT 1",
      "PRAGMA writable_schema=1",
      "PRAGMA query_only=0",
      "SELECT load_extension('libm')",
      "WITH x AS (SELECT 1) DELETE FROM t",
      "BEGIN",
  };
  for (const char* sql : refused) {
    EXPECT_EQ(conn_->Execute(sql), nullptr) << sql;
    EXPECT_FALSE(conn_->Errors().empty()) << sql;
  }
  EXPECT_EQ(conn_->Execute("ATTACH DATABASE '" + attached + "' AS x"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_EQ(Rows(), 2u);
  // Trailing blanks, semicolons and comments are not a second statement.
  auto rs = conn_->Execute("SELECT upper(s), count(*) FROM t WHERE i > 0;  -- the book\n");
  ASSERT_NE(rs, nullptr) << conn_->Errors().front();
  EXPECT_EQ(rs->Collect(0).text, "ABC");
  EXPECT_TRUE(conn_->Errors().empty());
}

TEST_F(SqliteBook, FilesOutsideTheFolderAreRefused) {
  TempFolder other;
  const std::string outside = other.Path("out.db");
  ASSERT_EQ(vxtest::RunSql(outside, "CREATE TABLE t(a)"), "");
  ASSERT_EQ(::symlink(outside.c_str(), folder_.Path("link.db").c_str()), 0);
  struct Case {
    std::string connection;
    bool opens;
  };
  const Case cases[] = {
      {"sqlite:book.db", true},  // relative to the folder
      {"Driver={SQLite3}; Database = " + path_ + " ;", true},
      {"sqlite:" + outside, false},
      {"sqlite:../" + other.dir().substr(other.dir().rfind('/') + 1) + "/out.db", false},
      {"sqlite:link.db", false},
      {"sqlite:missing.db", false},
      {"Driver=SQLite3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conn_->Open(c.connection), c.opens) << c.connection;
    EXPECT_EQ(conn_->Errors().empty(), c.opens) << c.connection;
  }
  // A file opened read-only is never created.
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("missing.db")));
}

// A query that would never end is stopped at the statement deadline, and a long result keeps the
// first rows; each cut is logged. The connection serves the next query.
TEST_F(SqliteBook, QueriesStopAtTheDeadlineAndTheRowLimit) {
  DbPolicy policy{folder_.dir()};
  policy.statementTimeoutMs = 200;
  policy.maxRows = 5;
  auto conn = MakeConnection(policy);
  ASSERT_TRUE(conn->Open("sqlite:book.db"));
  platform::win::DebugOutputCapture log;
  // Many minutes of work without the deadline.
  EXPECT_EQ(
      conn->Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                    "SELECT count(*) FROM n"),
      nullptr);
  ASSERT_EQ(conn->Errors().size(), 1u);
  EXPECT_NE(conn->Errors().front().find("ran longer than 200 ms"), std::string::npos)
      << conn->Errors().front();
  EXPECT_TRUE(log.Contains("ran longer than 200 ms")) << log.Text();

  auto rs = conn->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT i FROM n");
  ASSERT_NE(rs, nullptr) << conn->Errors().front();
  EXPECT_EQ(rs->RecordCount(), 5u);
  EXPECT_EQ(rs->Collect(0).integer, 1);
  EXPECT_TRUE(log.Contains("more than 5 rows")) << log.Text();

  log.Clear();
  rs = conn->Execute("SELECT i FROM t ORDER BY i");
  ASSERT_NE(rs, nullptr) << conn->Errors().front();
  EXPECT_EQ(rs->RecordCount(), 2u);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

TEST(DbConnection, ProvidersAndErrorsNeverShowTheConnectionString) {
  auto conn = MakeConnection();
  struct Case {
    const char* connection;
    const char* inError;
  };
  const Case cases[] = {
      {"Provider=SQLOLEDB;Data Source=srv;Password=SECRET1", "not supported"},
      {"Driver=PostgreSQL;Server=127.0.0.1;Port=1;Database=books;Uid=agent;Pwd=SECRET1", ""},
      {"postgresql://agent:SECRET1@127.0.0.1:1/books", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(conn->Open(c.connection)) << c.connection;
    EXPECT_EQ(conn->State(), 0);
    ASSERT_FALSE(conn->Errors().empty());
    for (const std::string& e : conn->Errors()) {
      EXPECT_EQ(e.find("SECRET1"), std::string::npos) << e;
      EXPECT_NE(e.find(c.inError), std::string::npos) << e;
    }
  }
  EXPECT_EQ(conn->Execute("SELECT 1"), nullptr);
  EXPECT_FALSE(conn->Errors().empty());
}

TEST(DbConnection, ParsesConnectionStrings) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseConnectionString(" Driver = {PostgreSQL} ;SERVER=h;Pwd={a;b};junk;Port=\"5432\";"),
            (Pairs{{"driver", "PostgreSQL"}, {"server", "h"}, {"pwd", "a;b"}, {"port", "5432"}}));
  EXPECT_TRUE(ParseConnectionString("").empty());
}

}  // namespace
}  // namespace platform::db
