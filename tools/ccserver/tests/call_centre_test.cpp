// The simulated server's call centre: requests answered from its model, its cookie store and its
// file folder, messages ahead of a Return, results set by hand, and its own base64.
#include "call_centre.h"
#include "ccserver.h"
#include "platform/win/codepage.h"
#include "untZrSocketConst.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Fields = ccserver::CallCentre::Fields;

// Expected texts are converted the same way the server's are, so they compare byte for byte.
std::string Gbk(const char* utf8) { return platform::win::Utf8ToAnsi(utf8); }

class Centre : public ::testing::Test {
 protected:
  // Each test gets a folder named by process id, the demo model on a fresh Server, and one
  // connection whose handshake is already done.
  Centre() {
    dir = fs::temp_directory_path() / ("cccentre." + std::to_string(::getpid()));
    fs::remove_all(dir);
    centre.PutDemoModel();
    centre.Install(server);
    // Server output goes straight into a frame decoder, so a request's answer can be read right
    // after feeding it; the cutter does nothing.
    const uint32_t conn = server.Attach([this](const std::string& b) { out.Append(b.data(), b.size()); }, [] {});
    feed = [this, conn](int32_t id, int32_t kind, const std::string& body) {
      const std::string f = ZrEncodeFrame(id, kind, body);
      server.OnBytes(conn, f.data(), f.size());
    };
    // Sent() drains the handshake's frames, so later calls see only answers to requests.
    feed(0, ZR_KIND_CONNECT, "");
    Sent();
  }
  ~Centre() override { fs::remove_all(dir); }

  // The messages the server sent since the last call.
  std::vector<ccserver::Message> Sent() {
    std::vector<ccserver::Message> all;
    TSocketMessage m;
    // Only data frames become messages; acknowledgements and other kinds are consumed and skipped.
    while (out.Next(m) == TZrFrameDecoder::kFrame) {
      if (m.Kind == ZR_KIND_DATA) all.push_back(ccserver::Message::Decode(m.Text));
    }
    return all;
  }
  // Sends a request; its answer (an empty message when none came).
  ccserver::Message Ask(const std::string& name, const Fields& fields = {}) {
    ccserver::Message m;
    m.SetValue("MessageName", name);
    for (const auto& [n, v] : fields) m.SetValue(n, v);
    // Data frame Ids count up from 1 within each fixture, as a client numbers its own frames.
    feed(nextId++, ZR_KIND_DATA, m.Encode());
    auto sent = Sent();
    // The last message is taken, since anything sent ahead of a Return comes before it.
    return sent.empty() ? ccserver::Message() : sent.back();
  }

  fs::path dir;
  ccserver::Server server;
  ccserver::CallCentre centre;
  TZrFrameDecoder out;
  std::function<void(int32_t, int32_t, const std::string&)> feed;
  int32_t nextId = 1;
};

}  // namespace

TEST_F(Centre, RequestsAreAnsweredFromTheModel) {
  centre.PutExtension("8009", "pw", {{"ExtName", "Nine"}});
  centre.PutQueue("300", "Q", {{"8009", 7}}, {{"u1", "c1", 2, "2026-01-02 03:04:05"}});
  struct Case {
    std::string name;
    Fields fields;
    Fields expected;  // pairs of the Return (a subset)
  };
  const Case cases[] = {
      {"Link.Link_ConnectServer", {{"Version", "2.0"}}, {{"Result", ""}, {"ClientIP", "127.0.0.1"}}},
      {"Link.Link_ConnectServer", {{"Version", "1.0"}}, {{"Result", "version 2.0 expected"}, {"ClientIP", ""}}},
      {"Link.Queue_GetCodeList", {{"Separator", ","}}, {{"Result", "100,200,300"}}},
      {"Link.IVR_GetChannelNoList", {{"Separator", ";"}}, {{"Result", "1;2"}}},
      {"Link.Ext_Assign", {{"ExtCode", "9999"}}, {{"Result", Gbk("分机不存在")}}},
      {"Link.Ext_Assign", {{"ExtCode", "8009"}, {"ExtPassword", "no"}}, {{"Result", Gbk("密码错误")}, {"ExtName", ""}}},
      {"Link.Ext_Assign",
       {{"ExtCode", "8009"}, {"ExtPassword", "pw"}},
       {{"Result", ""}, {"ExtCode", "8009"}, {"ExtPassWD", "pw"}, {"ExtName", "Nine"}, {"LoginMode", "None"}}},
      {"Link.Queue_Assign",
       {{"QueueCode", "300"}},
       {{"ExtCount", "1"}, {"ExtList[0].ExtCode", "8009"}, {"ExtList[0].Pri", "7"}, {"UserCount", "1"},
        {"UserList[0].UserID", "u1"}, {"UserList[0].UserRole", "2"}, {"UserList[0].UserEnterTime", "2026-01-02 03:04:05"}}},
      {"Link.MeetingRoom_Assign", {{"MeetingRoomCode", "1"}}, {{"Result", ""}, {"MemberCount", "0"}}},
      {"Link.Trunk_Assign", {{"ChannelNo", "2"}}, {{"ChannelNo", "2"}, {"ChannelCode", "T2"}}},
      {"Link.IVR_Assign", {{"ChannelNo", "x"}}, {{"Result", Gbk("通道不存在")}}},
      {"Link.Ext_Logout", {{"ExtCode", "9999"}}, {{"Result", Gbk("分机不存在")}}},
      {"Link.Link_WriteServerCookie", {{"CookieName", "k"}, {"Value", "v"}}, {{"Result", ""}}},
      {"Link.Link_ReadServerCookie", {{"CookieName", "k"}}, {{"Result", "v"}}},
      {"Link.Link_ReadServerCookie", {{"CookieName", "other"}}, {{"Result", ""}}},
      {"Link.Ext_SetCallInfo_OtherChannelData", {{"ExtCode", "8001"}, {"Value", "d"}}, {{"Result", "d"}}},
  };
  // Only the listed fields are checked; every answer must also be named after its request plus
  // "Return".
  for (const auto& c : cases) {
    const ccserver::Message reply = Ask(c.name, c.fields);
    EXPECT_EQ(reply.GetValue("MessageName"), c.name + "Return");
    for (const auto& [n, v] : c.expected) EXPECT_EQ(reply.GetValue(n), v) << c.name << " " << n;
  }

  // Log-ins, settings and queue registration change the model; commands get no answer.
  Ask("Link.Ext_LoginToOutLineCode", {{"ExtCode", "8001"}});
  Ask("Link.Ext_SetExtDoNotDisturb", {{"ExtCode", "8001"}, {"Value", "1"}});
  Ask("Link.Ext_SetExtWorkNo", {{"ExtCode", "8001"}, {"Value", "77"}});
  Ask("Link.Ext_UnRegQueue", {{"ExtCode", "8001"}, {"QueueList", "100"}});
  // "100,,nope,200" registers 8003 in 100 and 200 only: the empty and unknown codes are skipped,
  // and 8001 has just left 100.
  Ask("Link.Ext_RegQueue", {{"ExtCode", "8003"}, {"QueueList", "100,,nope,200"}});
  EXPECT_EQ(centre.ExtensionField("8001", "LoginMode"), "OutLine");
  EXPECT_EQ(centre.ExtensionField("8001", "DoNotDisturb"), "1");
  EXPECT_EQ(centre.ExtensionField("8001", "ExtWorkNo"), "77");
  EXPECT_EQ(centre.QueueExtCodes("100"), (std::vector<std::string>{"8002", "8003"}));
  EXPECT_EQ(centre.QueueExtCodes("200"), (std::vector<std::string>{"8003"}));
  // A command gets no Return, so Ask yields an empty message, yet the server still records the
  // request.
  EXPECT_EQ(Ask("Link.Ext_MakeCall", {{"ExtCode", "8001"}}).Count(), 0u);
  EXPECT_EQ(server.Messages().back().GetValue("MessageName"), "Link.Ext_MakeCall");
}

TEST_F(Centre, ConnectRefusalUpdateMessagesAheadAndResultsByHand) {
  // The update data holds a zero byte and 0xFF; the explicit length 9 keeps them, so the base64
  // round trip is checked on arbitrary bytes.
  centre.SetConnectRefusal("old", "Dunvel2008.so", std::string("\0\x01\xFFupdate", 9));
  ccserver::Message r = Ask("Link.Link_ConnectServer", {{"Version", "2.0"}});
  EXPECT_EQ(r.GetValue("Result"), "old");
  EXPECT_EQ(r.GetValue("FileName"), "Dunvel2008.so");
  EXPECT_EQ(ccserver::Base64Decode(r.GetValue("Data")), std::string("\0\x01\xFFupdate", 9));
  // An empty refusal text returns connects to normal answers.
  centre.SetConnectRefusal("");

  ccserver::Message event;
  event.SetValue("MessageName", "Link.Ext_OnExtNameChange");
  // The event goes out just ahead of the next connect Return and only once: the second, identical
  // request gets its Return alone.
  server.SendBefore("Link.Link_ConnectServer", {event});
  ccserver::Message request;
  request.SetValue("MessageName", "Link.Link_ConnectServer");
  request.SetValue("Version", "2.0");
  feed(nextId++, ZR_KIND_DATA, request.Encode());
  std::vector<std::string> names;
  for (const auto& m : Sent()) names.push_back(m.GetValue("MessageName"));
  EXPECT_EQ(names, (std::vector<std::string>{"Link.Ext_OnExtNameChange", "Link.Link_ConnectServerReturn"}));
  feed(nextId++, ZR_KIND_DATA, request.Encode());
  EXPECT_EQ(Sent().size(), 1u) << "sent once only";

  server.SetResult("Link.Ext_GetCodeList", "by hand");
  EXPECT_EQ(Ask("Link.Ext_GetCodeList").GetValue("Result"), "by hand");
  // With the hand-set result cleared, the model answers again, here with the extension codes
  // joined by the given separator.
  server.ClearResult("Link.Ext_GetCodeList");
  EXPECT_EQ(Ask("Link.Ext_GetCodeList", {{"Separator", "|"}}).GetValue("Result"), "8001|8002|8003");
}

TEST_F(Centre, FilesAreStoredAndServedInsideTheFolderOnly) {
  // Before a folder is set, every file name is refused.
  EXPECT_EQ(Ask("Link.Link_ReadFile", {{"FileName", "a.bin"}, {"FilePosition", "-1"}}).GetValue("Result"),
            Gbk("文件名无效"))
      << "no folder";
  centre.SetFilesFolder((dir / "store").string());
  centre.SetReadChunk(4);
  const Fields start = {{"FileName", "a.bin"}, {"FileData", ""}};
  // An empty FileData starts the file afresh; later writes append to it.
  EXPECT_EQ(Ask("Link.Link_WriteFile", start).GetValue("Result"), "");
  Ask("Link.Link_WriteFile", {{"FileName", "a.bin"}, {"FileData", ccserver::Base64Encode("0123")}});
  // The CR LF inside the base64 is skipped by the decoder.
  Ask("Link.Link_WriteFile", {{"FileName", "a.bin"}, {"FileData", "NDU2\r\nNzg5"}});  // "456789"
  std::ifstream in(dir / "store" / "a.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789");

  struct Read {
    const char* position;
    std::string result, data, rest;
  };
  // Chunk 4 over a 10-byte file: -1 asks only the size (10 left), 0 gives 4 bytes with 6 left, 8
  // gives the last 2 with 0 left, and 10 is the end. Positions beyond the end, below -1 or not
  // numeric are refused.
  const Read reads[] = {
      {"-1", "", "", "10"},   {"0", "", "0123", "6"},           {"8", "", "89", "0"},
      {"10", "", "", "0"},    {"11", Gbk("位置无效"), "", ""},   {"-2", Gbk("位置无效"), "", ""},
      {"x", Gbk("位置无效"), "", ""},
  };
  for (const auto& r : reads) {
    const ccserver::Message reply = Ask("Link.Link_ReadFile", {{"FileName", "a.bin"}, {"FilePosition", r.position}});
    EXPECT_EQ(reply.GetValue("Result"), r.result) << r.position;
    EXPECT_EQ(ccserver::Base64Decode(reply.GetValue("FileData")), r.data) << r.position;
    EXPECT_EQ(reply.GetValue("RestDataSize"), r.rest) << r.position;
  }
  EXPECT_EQ(Ask("Link.Link_ReadFile", {{"FileName", "none.bin"}, {"FilePosition", "-1"}}).GetValue("Result"),
            Gbk("文件不存在"));

  // Names that would leave the folder.
  fs::create_directories(dir / "store" / "sub");
  // A path part, either kind of separator, an empty name, or one naming the folder or its parent
  // is refused, and nothing is written.
  for (const char* name : {"../escape", "/tmp/escape", "sub/x", "", ".", "..", "sub\\x"}) {
    EXPECT_EQ(Ask("Link.Link_WriteFile", {{"FileName", name}, {"FileData", ""}}).GetValue("Result"), Gbk("文件名无效"))
        << name;
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_TRUE(fs::is_empty(dir / "store" / "sub"));
}

// A folder whose files may hold only so much, as on a full disk: a write stores what fits and
// fails; a new start makes room by emptying its file.
TEST_F(Centre, AWriteToAFullFolderStoresWhatFitsAndFails) {
  centre.SetFilesFolder((dir / "store").string());
  // The limit counts every file in the folder: with other.bin holding 5 bytes and a limit of 12,
  // a.bin can hold 7, so "efghij" after "abcd" stores only "efg".
  std::ofstream(dir / "store" / "other.bin", std::ios::binary) << "12345";
  centre.SetFilesLimit(12);
  auto write = [this](const std::string& bytes) {
    const Fields fields = {{"FileName", "a.bin"},
                           {"FileData", bytes.empty() ? "" : ccserver::Base64Encode(bytes)}};
    return Ask("Link.Link_WriteFile", fields).GetValue("Result");
  };
  auto stored = [this] {
    std::ifstream in(dir / "store" / "a.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string failed = Gbk("写文件失败");
  EXPECT_EQ(write(""), "");
  EXPECT_EQ(write("abcd"), "");
  EXPECT_EQ(write("efghij"), failed);
  EXPECT_EQ(stored(), "abcdefg");
  // Once full, even one more byte fails and the file stays as it was.
  EXPECT_EQ(write("k"), failed);
  EXPECT_EQ(stored(), "abcdefg");
  // A new start empties a.bin and frees its 7 bytes, so exactly 7 fit again.
  EXPECT_EQ(write(""), "");
  EXPECT_EQ(write("0123456"), "");
  centre.SetFilesLimit(ccserver::CallCentre::kNoFilesLimit);
  EXPECT_EQ(write("789"), "");
  EXPECT_EQ(stored(), "0123456789");
}

TEST(CallCentreBase64, Rfc4648VectorsAndForeignCharactersSkipped) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(ccserver::Base64Encode(plain), coded);
    EXPECT_EQ(ccserver::Base64Decode(coded), plain);
  }
  // Characters outside the alphabet, here CR, LF and '*', are skipped.
  EXPECT_EQ(ccserver::Base64Decode("Zm9v\r\nYm*Fy"), "foobar");
  // All 256 byte values have to survive the round trip.
  std::string all(256, '\0');
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i);
  EXPECT_EQ(ccserver::Base64Decode(ccserver::Base64Encode(all)), all);
}
