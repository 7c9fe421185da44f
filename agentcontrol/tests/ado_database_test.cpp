/*
 * Tests the phone-book database wrapper against SQLite files in a temporary folder. It checks when
 * CAdoConnection opens or reopens a connection, how failures show one message box each through a
 * recording host, and how CAdoRstValues turns field values of each type code into text.
 * CountingConnection wraps a real connection for the phone-book folder, counting Open calls and,
 * when given errors, failing with them. The fixture points the phone-book folder at the temporary
 * folder for each test and resets it afterwards.
 */
#include <gtest/gtest.h>

#include "AdoDatabase.h"
#include "db_fixture.h"
#include "platform/ui/host.h"
#include "platform/win/codepage.h"

namespace agentcontrol {
namespace {

namespace db = platform::db;
namespace ui = platform::ui;

// Counts the connections made and opened; can also fail with scripted errors.
class CountingConnection : public db::DbConnection {
 public:
  CountingConnection(int* opens, std::vector<std::string> failWith)
      : inner_(db::MakeConnection({PhoneBookFolder()})), opens_(opens), failWith_(std::move(failWith)) {}
  bool Open(const std::string& c) override {
    ++*opens_;
    // With scripted errors, Open fails without reaching the file, and Errors reports those errors
    // instead of the inner connection's.
    return failWith_.empty() && inner_->Open(c);
  }
  void Close() override { inner_->Close(); }
  int32_t State() const override { return inner_->State(); }
  std::vector<std::string> Errors() const override { return failWith_.empty() ? inner_->Errors() : failWith_; }
  std::unique_ptr<db::DbRecordset> Execute(const std::string& sql) override { return inner_->Execute(sql); }

 private:
  std::unique_ptr<db::DbConnection> inner_;
  int* opens_;
  std::vector<std::string> failWith_;
};

class PhoneBookDb : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPhoneBookFolder(folder_.dir());
    // inner.db holds one row whose note ends in blanks and whose number needs 64 bits; an empty
    // result from RunSql is success.
    ASSERT_EQ(vxtest::RunSql(folder_.Path("inner.db"),
                             "CREATE TABLE book(name TEXT, tel BIGINT, note TEXT, born DATE);"
                             "INSERT INTO book VALUES('abcdef', 13812345678, 'desk   ', '2001-02-03');"),
              "");
    ASSERT_EQ(vxtest::RunSql(folder_.Path("outer.db"), "CREATE TABLE book(name TEXT);"), "");
  }
  // Reset so that no later test inherits this test's folder.
  void TearDown() override { SetPhoneBookFolder(""); }

  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const auto& b : host_.MessageBoxes()) out.push_back(b.caption);
    return out;
  }

  vxtest::TempFolder folder_;
  ui::RecordingHost host_;
  // Built after host_ and destroyed before it, so scoped_ never outlives the host it was given.
  ui::ScopedHost scoped_{&host_};
};

TEST_F(PhoneBookDb, ReconnectsOnlyForAnotherStringOrWhenForced) {
  int opens = 0;
  CAdoConnection conn([&] { return std::make_unique<CountingConnection>(&opens, std::vector<std::string>{}); });
  // An empty string fails without calling Open, as the count of 1 below shows.
  EXPECT_FALSE(conn.Open(""));
  EXPECT_TRUE(conn.Open("sqlite:inner.db"));
  // The same string while the connection is open reuses it.
  EXPECT_TRUE(conn.Open("sqlite:inner.db"));
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(conn.Open("sqlite:outer.db"));
  // Forcing a reopen of the same string counts a third open.
  EXPECT_TRUE(conn.Open("sqlite:outer.db", true));
  EXPECT_EQ(opens, 3);
  conn.Close();
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.GetConnection(), nullptr);
  // Closed, with no string stored: a query has nothing to open.
  std::unique_ptr<db::DbRecordset> rs;
  EXPECT_FALSE(conn.OpenRecordset("SELECT 1", &rs));
  EXPECT_TRUE(host_.MessageBoxes().empty());
}

TEST_F(PhoneBookDb, ConnectFailuresShowOneBoxPerError) {
  int opens = 0;
  CAdoConnection failing(
      [&] { return std::make_unique<CountingConnection>(&opens, std::vector<std::string>{"host down", "no route"}); });
  // The two scripted errors give two boxes and the missing file a third. The factory that returns
  // null gives the last box, with its own caption and text.
  EXPECT_FALSE(failing.Open("sqlite:inner.db"));
  EXPECT_FALSE(failing.IsOpen());
  CAdoConnection missing;
  EXPECT_FALSE(missing.Open("sqlite:missing.db"));
  CAdoConnection noObject([] { return nullptr; });
  EXPECT_FALSE(noObject.Open("sqlite:inner.db"));
  EXPECT_EQ(Captions(), (std::vector<std::string>{"连接错误", "连接错误", "连接错误", "数据库错误"}));
  const auto boxes = host_.MessageBoxes();
  EXPECT_EQ(boxes[0].text, "host down");
  EXPECT_EQ(boxes[3].text, "数据库连接未知错误，无法捕捉具体错误信息！");
  EXPECT_EQ(boxes[0].type, ui::MB_OK | ui::MB_ICONINFORMATION);
  EXPECT_EQ(boxes[0].owner, nullptr);
}

TEST_F(PhoneBookDb, QueriesReadOnlyAndRefuseWrites) {
  CAdoConnection conn;
  std::unique_ptr<db::DbRecordset> rs;
  // An empty query and a null output both fail without any box.
  EXPECT_FALSE(conn.OpenRecordset("", &rs, "sqlite:inner.db"));
  EXPECT_FALSE(conn.OpenRecordset("SELECT 1", nullptr, "sqlite:inner.db"));
  EXPECT_TRUE(host_.MessageBoxes().empty());
  EXPECT_FALSE(conn.OpenRecordset("DELETE FROM book", &rs, "sqlite:inner.db"));
  // Without a string, the one stored by the previous call applies. A second statement after a
  // SELECT is refused like a write.
  EXPECT_FALSE(conn.OpenRecordset("SELECT 1; DROP TABLE book", &rs));
  EXPECT_EQ(Captions(), (std::vector<std::string>{"打开数据集错误", "打开数据集错误"}));
  // The DELETE never ran, so the table still has its row.
  EXPECT_EQ(vxtest::QueryInt(folder_.Path("inner.db"), "SELECT count(*) FROM book"), 1);
  ASSERT_TRUE(conn.OpenRecordset("SELECT * FROM book", &rs));
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->RecordCount(), 1u);
}

TEST_F(PhoneBookDb, FieldsReadAsText) {
  CAdoConnection conn;
  std::unique_ptr<db::DbRecordset> rs;
  ASSERT_TRUE(conn.OpenRecordset("SELECT name, tel, note, born FROM book", &rs, "sqlite:inner.db"));
  CAdoRstValues values(conn, rs);
  ASSERT_TRUE(values.HasRecord());
  std::string text;
  EXPECT_TRUE(values.GetValueString(text, 1, -1));
  EXPECT_EQ(text, "13812345678");  // 64-bit numbers in full
  // Columns are also found by name regardless of case, and the note's trailing blanks are dropped.
  EXPECT_TRUE(values.GetValueString(text, std::string("NOTE"), -1));
  EXPECT_EQ(text, "desk");
  // A limit of 0 still gives the whole date.
  EXPECT_TRUE(values.GetValueString(text, 3, 0));
  EXPECT_EQ(text, "2001-02-03");
  char buf[8];
  EXPECT_TRUE(values.GetValue(buf, sizeof buf, 0, 3));
  EXPECT_STREQ(buf, "abc");
  // A buffer of 4 holds three characters and the terminator, so the same text comes back.
  EXPECT_TRUE(values.GetValue(buf, 4, 0, 0));  // never past the buffer
  EXPECT_STREQ(buf, "abc");
  // Column 9 does not exist: false, the text emptied and one box.
  EXPECT_FALSE(values.GetValueString(text, 9, -1));
  EXPECT_EQ(text, "");
  EXPECT_EQ(Captions(), (std::vector<std::string>{"字段访问错误"}));
  // Past the last row, HasRecord is false and reads fail without a box. After Close, HasRecord
  // itself shows one.
  rs->MoveNext();
  host_.Clear();
  EXPECT_FALSE(values.HasRecord());
  EXPECT_FALSE(values.GetValueString(text, 0, -1));
  EXPECT_TRUE(host_.MessageBoxes().empty());  // the end is no error
  rs->Close();
  EXPECT_FALSE(values.HasRecord());
  EXPECT_EQ(Captions(), (std::vector<std::string>{"数据集错误"}));
  EXPECT_EQ(host_.MessageBoxes()[0].text, "没有活动的数据集！");
}

TEST_F(PhoneBookDb, ConvertsByTypeCode) {
  db::DbTime when{2024, 5, 6, 7, 8, 9, true};
  db::DbTime never;
  const std::string gbk = platform::win::Utf8ToAnsi("电话号码");
  // Four characters in eight bytes, two per character, which the byte-limit case below relies on.
  ASSERT_EQ(gbk.size(), 8u);
  struct Case {
    db::DbValue value;
    int32_t max;
    bool ok;
    std::string text;
  };
  // Null, 16-bit integers, doubles, booleans and bytes fail with an empty text, and 64-bit values
  // print in full. Text is cut at 8000 bytes, and at whole characters when a limit is given; it
  // also loses trailing blanks, tabs and line ends.
  const Case cases[] = {
      {db::DbValue::Null(), -1, false, ""},
      {db::DbValue::Integer(db::dbtype::kInt16, 7), -1, false, ""},
      {db::DbValue::Integer(db::dbtype::kInt32, 42), -1, true, "42"},
      {db::DbValue::Integer(db::dbtype::kInt64, -98765432109LL), -1, true, "-98765432109"},
      {db::DbValue::Unsigned(db::dbtype::kUInt64, 18446744073709551615ULL), -1, true, "18446744073709551615"},
      {db::DbValue::Text(db::dbtype::kDecimal, "12345678901.50"), -1, true, "12345678901.50"},
      {db::DbValue::Real(db::dbtype::kDouble, 1.5), -1, false, ""},
      {db::DbValue::Integer(db::dbtype::kBool, 1), -1, false, ""},
      {db::DbValue::Text(db::dbtype::kBytes, "xy"), -1, false, ""},
      {db::DbValue::Date(when), -1, true, "2024-05-06 07:08:09"},
      {db::DbValue::Date(when), 10, true, "2024-05-06"},
      {db::DbValue::Date(never), -1, true, "Invalid DateTime"},
      {db::DbValue::Text(db::dbtype::kText, "电话号码"), -1, true, gbk},
      {db::DbValue::Text(db::dbtype::kText, "电话号码"), 3, true, gbk.substr(0, 2)},  // whole characters
      {db::DbValue::Text(db::dbtype::kText, std::string(9000, 'x')), -1, true, std::string(8000, 'x')},
      {db::DbValue::Text(db::dbtype::kText, "x \t\r\n"), -1, true, "x"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<db::DbValue>> rows{{c.value}};
    auto rs = std::make_unique<db::DbRecordset>(std::vector<std::string>{"f"}, std::move(rows));
    CAdoConnection conn;
    CAdoRstValues values(conn, rs);
    // Preset so that each case also shows the output is replaced, and emptied on failure.
    std::string text = "left over";
    EXPECT_EQ(values.GetValueString(text, 0, c.max), c.ok) << c.value.type;
    EXPECT_EQ(text, c.text) << c.value.type;
  }
  // None of these conversions shows a box, the failed ones included.
  EXPECT_TRUE(host_.MessageBoxes().empty());
}

}  // namespace
}  // namespace agentcontrol
