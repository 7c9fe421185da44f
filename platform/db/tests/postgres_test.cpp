// The PostgreSQL provider against a throw-away cluster on a Unix socket in a temporary folder
// (no TCP). Skipped when no server programs are installed or the cluster cannot be started.
#include <gtest/gtest.h>

#include <string>

#include "pg_cluster.h"
#include "platform/db/db.h"
#include "platform/win/debug_output.h"

namespace platform::db {
namespace {

class PostgresBook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new vxtest::Cluster();
    if (!cluster_->Started()) return;
    ASSERT_EQ(cluster_->Admin("CREATE TABLE book(s2 int2, s4 int4, s8 int8, num numeric(14,2), f8 float8, ok bool,"
                              " name text, code varchar(8), fixed char(6), day date, at timestamp,"
                              " atz timestamptz, never date, nothing text);"
                              "INSERT INTO book VALUES(7, 42, 13812345678, 12345678901.50, 1.5, true, '电话',"
                              " 'v', 'ab', '2024-05-06', '2024-05-06 07:08:09.25', '2024-05-06 07:08:09+00',"
                              " 'infinity', NULL);"
                              "GRANT SELECT ON book TO agent;"
                              "CREATE TABLE staff(name text, salary int4);"),
              "");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_->Started()) GTEST_SKIP() << cluster_->Problem();
  }
  std::string Connection() const {
    return "Driver=PostgreSQL;Server=" + cluster_->Socket() + ";Database=postgres;Uid=agent;Pwd=SECRET2";
  }
  static vxtest::Cluster* cluster_;
};

vxtest::Cluster* PostgresBook::cluster_ = nullptr;

TEST_F(PostgresBook, ReadsEachTypeWithItsCode) {
  auto conn = MakeConnection();
  ASSERT_TRUE(conn->Open(Connection())) << conn->Errors().front();
  auto rs = conn->Execute("SELECT * FROM book");
  ASSERT_NE(rs, nullptr) << conn->Errors().front();
  struct Case {
    const char* field;
    uint16_t type;
  };
  const Case types[] = {{"s2", dbtype::kInt16},  {"s4", dbtype::kInt32},   {"s8", dbtype::kInt64},
                        {"num", dbtype::kDecimal}, {"f8", dbtype::kDouble}, {"ok", dbtype::kBool},
                        {"name", dbtype::kText}, {"code", dbtype::kText},  {"fixed", dbtype::kText},
                        {"day", dbtype::kDate},  {"at", dbtype::kDate},    {"atz", dbtype::kDate},
                        {"never", dbtype::kDate}, {"nothing", dbtype::kNull}};
  for (const Case& c : types) EXPECT_EQ(rs->Collect(c.field).type, c.type) << c.field;
  EXPECT_EQ(rs->Collect("s4").integer, 42);
  EXPECT_EQ(rs->Collect("s8").integer, 13812345678LL);
  EXPECT_EQ(rs->Collect("num").text, "12345678901.50");
  EXPECT_EQ(rs->Collect("ok").integer, 1);
  EXPECT_EQ(rs->Collect("name").text, "电话");
  EXPECT_EQ(rs->Collect("fixed").text, "ab    ");
  const DbTime at = rs->Collect("at").time;
  EXPECT_TRUE(at.valid);
  EXPECT_EQ((std::vector<int32_t>{at.year, at.month, at.day, at.hour, at.minute, at.second}),
            (std::vector<int32_t>{2024, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(rs->Collect("atz").time.valid);
  EXPECT_FALSE(rs->Collect("never").time.valid);
}

TEST_F(PostgresBook, RunsOnlyOneReadingStatement) {
  auto conn = MakeConnection();
  ASSERT_TRUE(conn->Open("postgresql://agent@/postgres?host=" + cluster_->Socket()));
  const char* refused[] = {
      "INSERT INTO book(s2) VALUES(1)",
      "DELETE FROM book",
      "CREATE TABLE other(a int)",
      "SELECT 1; DELETE FROM book",
      "SELECT 1; SELECT 2",
      "COMMIT",
      "SET default_transaction_read_only = off",
  };
  for (const char* sql : refused) {
    EXPECT_EQ(conn->Execute(sql), nullptr) << sql;
    EXPECT_FALSE(conn->Errors().empty()) << sql;
  }
  // No program is run: the statement is refused before it runs.
  const std::string probe = cluster_->Socket() + "/copy-probe";
  EXPECT_EQ(conn->Execute("COPY book TO PROGRAM 'touch " + probe + "'"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(probe));
  auto rs = conn->Execute("SELECT count(*), min(s2) FROM book");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Collect(0).integer, 1);
  EXPECT_EQ(rs->Collect(1).integer, 7);
}

// The phone books' role reads its tables and nothing else: no other table, no server file.
TEST_F(PostgresBook, TheBookRoleReadsOnlyTheBookTables) {
  auto conn = MakeConnection();
  ASSERT_TRUE(conn->Open(Connection())) << conn->Errors().front();
  const char* refused[] = {
      "SELECT * FROM staff",
      "SELECT pg_read_file('PG_VERSION')",
      "SELECT pg_ls_dir('.')",
      "SELECT lo_import('/etc/hostname')",
      "SELECT pg_read_binary_file('/etc/hostname')",
  };
  for (const char* sql : refused) {
    EXPECT_EQ(conn->Execute(sql), nullptr) << sql;
    EXPECT_FALSE(conn->Errors().empty()) << sql;
  }
  auto rs = conn->Execute("SELECT count(*) FROM book");
  ASSERT_NE(rs, nullptr) << conn->Errors().front();
  EXPECT_EQ(rs->Collect(0).integer, 1);
}

// A statement past the deadline is stopped, a long result keeps its first rows; each cut is logged.
// Each half has its own bound: the row limit's query runs under the default deadline, so that a
// slow machine cannot stop it first.
TEST_F(PostgresBook, QueriesStopAtTheDeadlineAndTheRowLimit) {
  platform::win::DebugOutputCapture log;
  {
    DbPolicy policy;
    policy.statementTimeoutMs = 200;
    auto conn = MakeConnection(policy);
    ASSERT_TRUE(conn->Open(Connection())) << conn->Errors().front();
    EXPECT_EQ(conn->Execute("SELECT pg_sleep(60)"), nullptr);
    ASSERT_FALSE(conn->Errors().empty());
    EXPECT_NE(conn->Errors().front().find("ran longer than 200 ms"), std::string::npos) << conn->Errors().front();
    EXPECT_TRUE(log.Contains("ran longer than 200 ms")) << log.Text();
  }

  DbPolicy policy;
  policy.maxRows = 5;
  auto conn = MakeConnection(policy);
  ASSERT_TRUE(conn->Open(Connection())) << conn->Errors().front();
  auto rs = conn->Execute("SELECT g FROM generate_series(1, 100000) g");
  ASSERT_NE(rs, nullptr) << conn->Errors().front();
  EXPECT_EQ(rs->RecordCount(), 5u);
  EXPECT_EQ(rs->Collect(0).integer, 1);
  EXPECT_TRUE(log.Contains("more than 5 rows")) << log.Text();

  log.Clear();
  rs = conn->Execute("SELECT s4 FROM book");
  ASSERT_NE(rs, nullptr) << conn->Errors().front();
  EXPECT_EQ(rs->Collect(0).integer, 42);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

TEST_F(PostgresBook, ErrorsNeverShowThePassword) {
  auto conn = MakeConnection();
  EXPECT_FALSE(conn->Open("Driver=PostgreSQL;Server=" + cluster_->Socket() + ";Database=nosuch;Uid=agent;Pwd=SECRET2"));
  ASSERT_FALSE(conn->Errors().empty());
  EXPECT_EQ(conn->Errors().front().find("SECRET2"), std::string::npos);
  EXPECT_NE(conn->Errors().front().find("nosuch"), std::string::npos);
}

}  // namespace
}  // namespace platform::db
