// The PostgreSQL provider against a throw-away cluster on a Unix socket in a temporary folder
// (no TCP). Skipped when no server programs are installed or the cluster cannot be started.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db_fixture.h"
#include "platform/db/db.h"

namespace platform::db {
namespace {

std::string ServerBin() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/pg_ctl")) return bin;
  }
  return "";
}

class Cluster {
 public:
  Cluster() {
    bin_ = ServerBin();
    if (bin_.empty() || folder_.dir().empty()) {
      problem_ = "no PostgreSQL server programs";
      return;
    }
    // The server refuses to run as root: run it as an unprivileged user then.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr || ::chown(folder_.dir().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        problem_ = "no unprivileged user";
        return;
      }
      as_ = "runuser -u nobody -- ";
    }
    const std::string d = folder_.dir();
    if (Run(bin_ + "/initdb -D " + d + "/data -A trust -U agent --no-sync -E UTF8 --locale=C") != 0 ||
        Run(bin_ + "/pg_ctl -D " + d + "/data -o \"-k " + d + " -c listen_addresses= -F\" -w -t 60 -l " + d +
            "/log start") != 0) {
      problem_ = "the cluster did not start";
      return;
    }
    started_ = true;
  }
  ~Cluster() {
    if (started_) Run(bin_ + "/pg_ctl -D " + folder_.dir() + "/data -m immediate -w stop");
  }
  bool Started() const { return started_; }
  const std::string& Problem() const { return problem_; }
  const std::string& Socket() const { return folder_.dir(); }
  // Runs `sql` as the cluster's owner; "" or the error.
  std::string Admin(const std::string& sql) const {
    const std::string conninfo = "host=" + Socket() + " user=agent dbname=postgres";
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string error;
    if (PQstatus(c) != CONNECTION_OK) {
      error = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) error = PQerrorMessage(c);
      PQclear(r);
    }
    PQfinish(c);
    return error;
  }

 private:
  int Run(const std::string& command) const {
    return std::system((as_ + command + " >/dev/null 2>&1").c_str());
  }
  vxtest::TempFolder folder_;
  std::string bin_;
  std::string as_;
  std::string problem_;
  bool started_ = false;
};

class PostgresBook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new Cluster();
    if (!cluster_->Started()) return;
    ASSERT_EQ(cluster_->Admin("CREATE TABLE book(s2 int2, s4 int4, s8 int8, num numeric(14,2), f8 float8, ok bool,"
                              " name text, code varchar(8), fixed char(6), day date, at timestamp,"
                              " atz timestamptz, never date, nothing text);"
                              "INSERT INTO book VALUES(7, 42, 13812345678, 12345678901.50, 1.5, true, '电话',"
                              " 'v', 'ab', '2024-05-06', '2024-05-06 07:08:09.25', '2024-05-06 07:08:09+00',"
                              " 'infinity', NULL);"),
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
  static Cluster* cluster_;
};

Cluster* PostgresBook::cluster_ = nullptr;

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
  // Not even a privileged role gets a program run: the statement is refused before it runs.
  const std::string probe = cluster_->Socket() + "/copy-probe";
  EXPECT_EQ(conn->Execute("COPY book TO PROGRAM 'touch " + probe + "'"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(probe));
  auto rs = conn->Execute("SELECT count(*), min(s2) FROM book");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Collect(0).integer, 1);
  EXPECT_EQ(rs->Collect(1).integer, 7);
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
