/*
 * Exercises the SIP channel tables through their public calls. It covers the extension-channel
 * table's registration decisions and the server's answers, blob exchange with the server and its
 * change lists, and trimming or padding to the channel counts. It also covers the XML files the
 * tables save and load, the sealed PSTN passwords and their key in the settings. Helpers build
 * zeroed entries and blobs laid out as a header, a form-specific extra word and packed entries;
 * SetExt pushes such a blob into the live table. The tables keep their state between calls, so
 * each test first sets the entries it relies on, and the fixture fixes four extension, two trunk
 * and two PSTN channels.
 */
#include "sptables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/registry.h"
#include "sp_test_env.h"
#include "spbgreq.h"
#include "spcounts.h"
#include "spctl.h"
#include "spsecret.h"

namespace {

// inet_addr yields the address in network byte order, the same order as the IPAddr and NatIpAddr
// fields it is compared with.
uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

// A field of a packed record, by value (the test macros bind references).
template <class T>
T V(T value) {
  return value;
}

// Expected file contents, read from the directory the build names in SELKAR_GOLDEN_DIR.
std::string Golden(const std::string& name) { return sptest::ReadFile(std::string(SELKAR_GOLDEN_DIR) + "/" + name); }

// Builds one extension entry. Used is 0 for a free entry, 1 for a registered phone and 2 for one
// waiting for the server's answer, as the tests below bear out.
sSipExtChanEntry ExtEntry(int32_t chan, uint16_t used = 0, const char* ext = "", uint32_t addr = 0,
                          uint16_t port = 0) {
  sSipExtChanEntry e;
  // Zeroing first clears padding and every field not set here, so blobs built from entries can be
  // compared byte for byte with what ToBlob writes.
  std::memset(&e, 0, sizeof e);
  e.ChanNo = chan;
  e.Used = used;
  SpSetField(e.ExtNo, sizeof e.ExtNo, ext);
  e.IPAddr = addr;
  e.IPPort = port;
  return e;
}

// A blank PSTN trunk entry; 60 s is the register period the table gives the blanks it pads with,
// so such entries match those Load adds.
sSipPstnTrkEntry PstnEntry(int32_t chan) {
  sSipPstnTrkEntry e;
  std::memset(&e, 0, sizeof e);
  e.ChanID = chan;
  e.RegisterPeriod = 60;
  return e;
}

// Lays out a blob as the tables read it: the shared header, then the form's extra bytes up to
// headerSize, then the packed entries at headerSize.
template <class Entry>
std::vector<uint8_t> Blob(const SpTableForm& form, const std::vector<Entry>& entries, int32_t extra = 0) {
  // SpTableBlobSize includes the table's trailing byte; the vector is zero-filled, so that byte
  // and any gap stay zero.
  std::vector<uint8_t> blob(SpTableBlobSize(form, entries.size()), 0);
  const sSipTableBlobHeader head{form.magic, form.headerSize, form.entrySize, static_cast<uint32_t>(entries.size())};
  std::memcpy(blob.data(), &head, sizeof head);
  // The extra value fills exactly headerSize minus the shared header. For the extension form that
  // is 4 bytes carrying the keep-alive period; for the IP-restriction form it carries the enable
  // flag.
  std::memcpy(blob.data() + sizeof head, &extra, form.headerSize - sizeof head);
  // No copy for an empty list, so entries.data() is never read when there is nothing in it.
  if (!entries.empty()) std::memcpy(blob.data() + form.headerSize, entries.data(), entries.size() * sizeof(Entry));
  return blob;
}

// Replaces the extension-channel table's entries.
void SetExt(const std::vector<sSipExtChanEntry>& entries, int32_t keepAlive = 10) {
  std::vector<int32_t> changes;
  const std::vector<uint8_t> blob = Blob(kExtChanForm, entries, keepAlive);
  // An ASSERT in a void helper ends only this helper; the calling test carries on, so a refused
  // blob shows up again in the test's own checks.
  ASSERT_NE(SipExtChanTbl().FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), changes), kSpTableRefused);
}

sSipExtChanEntry ExtAt(size_t n) {
  sSipExtChanEntry e;
  // Zeroed first so a call that fills nothing leaves a free-looking entry rather than stack
  // contents.
  std::memset(&e, 0, sizeof e);
  SipExtChanTbl().GetEntryByIndex(n, &e);
  return e;
}

// Each test starts from these channel counts; Load and Normalize bring the tables to them, and the
// PSTN channel numbers come after the extension and trunk channels.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpCounts().ext = 4;
    SpCounts().trunk = 2;
    SpCounts().pstn = 2;
  }
  // Table files live under the test environment's root, in the directory the tables save to and
  // load from.
  std::string TablePath(const std::string& lowerName) const { return env_.root() + "/zidovizu/sp/selkar/" + lowerName; }
  void PutTableFile(const std::string& lowerName, const std::string& text) const {
    std::filesystem::create_directories(env_.root() + "/zidovizu/sp/selkar");
    std::ofstream(TablePath(lowerName), std::ios::binary) << text;
  }
  // The provider environment for the test; its root holds the table files and LogPath names the
  // table dump logs.
  sptest::ProviderEnv env_;
};

}  // namespace

// The registration decision for one entry (entry 0 of four) and one REGISTER of extension 101
// from 10.0.0.5:5060.
TEST_F(TablesTest, RegIPPhoneDecisions) {
  // Addresses and ports here are in network order, as they sit in the entries.
  const uint32_t phone = Addr("10.0.0.5");
  const uint16_t port = htons(5060);
  // One row: the entry as stored before the REGISTER, its Type, NAT flag and NAT address, the
  // REGISTER's Contact address (remote), its packet source (src) and Contact port, the request's
  // Call-ID against the one the entry waits on, whether credentials came, and the expected result,
  // Used and IPAddr afterwards.
  struct Case {
    const char* name;
    sSipExtChanEntry entry;
    uint16_t type, behindNat;
    uint32_t natAddr;
    uint32_t remote, src;
    uint16_t remotePort;
    int32_t callId, entryCallId;
    bool credentials;
    HRESULT result;
    uint16_t usedAfter;
    uint32_t addrAfter;
  } cases[] = {
      {"new, no credentials", ExtEntry(0), 0, 0, 0, phone, phone, port, 7, 0, false, SP_S_CREDENTIALS_NEEDED,
       0, 0},
      {"new, credentials", ExtEntry(0), 0, 0, 0, phone, phone, port, 7, 0, true, SP_S_SERVER_ASKED, 2, phone},
      {"refresh", ExtEntry(0, 1, "101", phone, port), 0, 0, 0, phone, phone, port, 7, 0, false, S_OK, 1,
       phone},
      // The registered phone keeps its entry while the new one waits for the server.
      {"new port", ExtEntry(0, 1, "101", phone, port), 0, 0, 0, phone, phone, htons(5070), 7, 0, true,
       SP_S_SERVER_ASKED, 1, phone},
      {"advanced, elsewhere, no credentials", ExtEntry(0, 1, "101", phone, port), 1, 0, 0, Addr("10.9.9.9"),
       Addr("10.9.9.9"), port, 7, 0, false, SP_S_CREDENTIALS_NEEDED, 1, phone},
      {"advanced, same place", ExtEntry(0, 1, "101", phone, port), 1, 0, 0, phone, phone, port, 7, 0, false,
       S_OK, 1, phone},
      {"waiting, same call", ExtEntry(0, 2, "101", phone, port), 0, 0, 0, phone, phone, port, 7, 7, false,
       SP_S_SERVER_STILL_ASKED, 2, phone},
      {"waiting, other call", ExtEntry(0, 2, "101", phone, port), 0, 0, 0, phone, phone, port, 8, 7, false,
       SP_S_CREDENTIALS_NEEDED, 2, phone},
      {"behind NAT, same source", ExtEntry(0, 1, "101", phone, port), 0, 1, Addr("1.2.3.4"), phone,
       Addr("1.2.3.4"), port, 7, 0, false, S_OK, 1, phone},
      {"behind NAT, new source", ExtEntry(0, 1, "101", phone, port), 0, 1, Addr("1.2.3.4"), phone,
       Addr("1.2.3.5"), port, 7, 0, false, SP_S_CREDENTIALS_NEEDED, 1, phone},
      // Anyone may name the phone's Contact.
      {"refresh from elsewhere", ExtEntry(0, 1, "101", phone, port), 0, 0, 0, phone, Addr("10.9.9.9"), port,
       7, 0, false, SP_S_CREDENTIALS_NEEDED, 1, phone},
  };
  // The row is taken by value, so the field settings below touch only this copy.
  for (Case c : cases) {
    c.entry.Type = c.type;
    c.entry.BehindNat = c.behindNat;
    c.entry.NatIpAddr = c.natAddr;
    c.entry.RegCallId = c.entryCallId;
    // Entry 0 holds the row's case and the other three stay free, so a new registration has
    // somewhere to go.
    SetExt({c.entry, ExtEntry(1), ExtEntry(2), ExtEntry(3)});
    // Registrations are refused until the table is set to accept them.
    SipExtChanTbl().SetAccepting(1);
    SpReqRegister r;
    r.extension = "101";
    r.remoteAddr = c.remote;
    r.remotePort = c.remotePort;
    r.srcAddr = c.src;
    r.srcPort = htons(40000);
    r.callId = c.callId;
    r.hasCredentials = c.credentials ? 1 : 0;
    int32_t channel = -1;
    EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), c.result) << c.name;
    const sSipExtChanEntry after = ExtAt(0);
    EXPECT_EQ(V(after.Used), c.usedAfter) << c.name;
    EXPECT_EQ(V(after.IPAddr), c.addrAfter) << c.name;
    // A challenge names the entry the extension matched, here entry 0.
    if (c.result == SP_S_CREDENTIALS_NEEDED) {
      EXPECT_EQ(channel, 0) << c.name;
    }
    if (c.result == SP_S_SERVER_ASKED) {
      // A free entry taken for the request becomes Used 2 and keeps the request's Call-ID. When
      // the extension was already registered (the "new port" row), the entry stays Used 1 with no
      // Call-ID and the request waits beside it instead.
      EXPECT_EQ(V(after.RegCallId), after.Used == 2 ? c.callId : 0) << c.name;
      EXPECT_EQ(SipExtChanTbl().IsWaitingBeside(0), after.Used == 1) << c.name;
      EXPECT_STREQ(after.ExtNo, "101") << c.name;
    }
  }

  // Not accepting yet; a full table; a NAT source and an over-long extension.
  SetExt({ExtEntry(0), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
  // With accepting off, even a request with credentials is turned away before any entry is looked
  // at.
  SipExtChanTbl().SetAccepting(0);
  SpReqRegister r;
  r.extension = "101";
  r.hasCredentials = 1;
  int32_t channel = -1;
  EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_E_REG_NOT_ACCEPTED_YET);
  SipExtChanTbl().SetAccepting(1);
  // Every entry is registered or waiting, so a new extension finds no place.
  SetExt({ExtEntry(0, 1, "1"), ExtEntry(1, 1, "2"), ExtEntry(2, 2, "3"), ExtEntry(3, 1, "4")});
  EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_E_NO_ENTRY);
  SetExt({ExtEntry(0, 1, "1"), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
  // 25 digits against an ExtNo field that holds 19 characters and its terminator. The source
  // differs from the Contact, so the phone is taken to be behind NAT.
  r.extension = std::string(25, '9');
  r.remoteAddr = phone;
  r.srcAddr = Addr("1.2.3.4");
  r.srcPort = htons(40000);
  EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_S_SERVER_ASKED);
  // Entry 0 is registered, so the first free entry, 1, is taken.
  EXPECT_EQ(channel, 1);
  const sSipExtChanEntry e = ExtAt(1);
  EXPECT_EQ(std::string(e.ExtNo), std::string(19, '9'));
  EXPECT_EQ(V(e.BehindNat), 1);
  EXPECT_EQ(V(e.NatIpAddr), Addr("1.2.3.4"));
  EXPECT_EQ(V(e.NatIpPort), htons(40000));
}

// The server's answer and the other ways an entry ends.
TEST_F(TablesTest, WaitingEntriesEnd) {
  // The waiting entries carry the calls 11 and 12.
  std::vector<sSipExtChanEntry> list = {ExtEntry(0, 2, "101"), ExtEntry(1, 2, "102"), ExtEntry(2, 1, "103"), ExtEntry(3)};
  list[0].RegCallId = 11;
  list[1].RegCallId = 12;
  SetExt(list);
  SpDoneRegister done;
  int32_t channel = -1;
  done.callId = 0;
  done.accept = 1;
  // The free entry also has Call-ID 0, yet the answer only matches entries that are waiting.
  EXPECT_EQ(SipExtChanTbl().DoneRegister(&done, &channel), SP_E_NO_WAITING_REG);  // the free entry is not taken
  EXPECT_EQ(V(ExtAt(3).Used), 0);
  done.callId = 11;
  // Accepting Call-ID 11 turns its waiting entry 0 into a registered one and names its channel.
  EXPECT_EQ(SipExtChanTbl().DoneRegister(&done, &channel), S_OK);
  EXPECT_EQ(channel, 0);
  EXPECT_EQ(V(ExtAt(0).Used), 1);
  // The same answer again finds nothing, since entry 0 no longer waits.
  EXPECT_EQ(SipExtChanTbl().DoneRegister(&done, &channel), SP_E_NO_WAITING_REG);
  done.callId = 12;
  done.accept = 0;
  // A refusal frees the waiting entry and clears its extension.
  EXPECT_EQ(SipExtChanTbl().DoneRegister(&done, &channel), SP_E_REG_REFUSED);
  EXPECT_EQ(V(ExtAt(1).Used), 0);
  EXPECT_STREQ(ExtAt(1).ExtNo, "");

  // Now entry 0 is registered, entry 1 waits on Call-ID 12 and entry 2 is registered for 103.
  list[0].Used = 1;
  SetExt(list);
  EXPECT_EQ(SipExtChanTbl().ReleasePendingByChan(0), 0);  // in use, not waiting
  // Withdrawing a waiting entry frees it and returns the Call-ID it waited on; 0 means nothing was
  // waiting on that channel.
  EXPECT_EQ(SipExtChanTbl().ReleasePendingByChan(1), 12);
  EXPECT_EQ(V(ExtAt(1).Used), 0);
  EXPECT_EQ(SipExtChanTbl().UnRegIPPhone(2, 1), S_OK);
  EXPECT_EQ(V(ExtAt(2).Used), 0);
  EXPECT_EQ(SipExtChanTbl().UnRegIPPhone(2, 1), S_OK);  // not used: a warning only
  // Channel 9 lies past the four entries.
  EXPECT_EQ(SipExtChanTbl().UnRegIPPhone(9, 1), SP_E_NO_ENTRY);
  SetExt(list);
  EXPECT_EQ(SipExtChanTbl().FindChanByExt("103"), 2);
  EXPECT_EQ(SipExtChanTbl().FindChanByExt("102"), -1);  // waiting, not registered
  EXPECT_EQ(SipExtChanTbl().RemoveByExt("101"), 0);
  EXPECT_EQ(V(ExtAt(0).Used), 0);
  // Clearing frees every entry, registered or waiting.
  EXPECT_EQ(SipExtChanTbl().ClearRunTimeEntries(), 0);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(SipExtChanTbl().IsUsedAt(i)) << i;
  // An index past the table reads as not used rather than failing.
  EXPECT_FALSE(SipExtChanTbl().IsUsedAt(99));
  // Channel 7 lies past the four entries yet still gives htons(10060), the value expected here.
  EXPECT_EQ(SipExtChanTbl().GetIPPort(7), htons(10060));
}

// A registration from elsewhere for a registered extension waits beside its entry: the phone
// there stays registered unless the server accepts the newcomer; an accepted unregistration from
// elsewhere leaves the entry to end as one with Expires 0 does.
TEST_F(TablesTest, RegistrationBesideARegisteredPhone) {
  const uint32_t phone = Addr("10.0.0.5");
  const uint32_t other = Addr("10.0.0.6");
  SipExtChanTbl().SetAccepting(1);
  const auto request = [&](int32_t callId, int32_t expires) {
    SpReqRegister r;
    r.extension = "101";
    r.remoteAddr = other;
    r.remotePort = htons(5070);
    r.srcAddr = other;
    r.callId = callId;
    r.expires = expires;
    r.hasCredentials = 1;
    return r;
  };
  // For each row: whether the server accepts Call-ID 21, the DoneRegister result, and which
  // address entry 0 holds afterwards.
  const struct {
    const char* name;
    int32_t expires;
    bool accept;
    HRESULT done;
    uint32_t addrAfter;
  } cases[] = {{"refused", 3600, false, SP_E_REG_REFUSED, phone},
               {"accepted", 3600, true, S_OK, other},
               {"unregistration accepted", 0, true, S_OK, phone}};
  for (const auto& c : cases) {
    // Each row starts again from the phone registered on entry 0 and three free entries.
    SetExt({ExtEntry(0, 1, "101", phone, htons(5060)), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
    const SpReqRegister r = request(21, c.expires);
    int32_t channel = -1;
    // The extension is registered, so the newcomer waits beside entry 0 rather than taking a free
    // entry.
    ASSERT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_S_SERVER_ASKED) << c.name;
    EXPECT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_S_SERVER_STILL_ASKED) << c.name;  // its repeat
    // While the newcomer waits, the extension still resolves to the registered phone's channel.
    EXPECT_EQ(SipExtChanTbl().FindChanByExt("101"), 0) << c.name;
    SpDoneRegister done;
    done.callId = 21;
    done.accept = c.accept ? 1 : 0;
    // A refusal keeps the old phone; an acceptance with Expires 3600 moves the entry to the
    // newcomer; an accepted Expires 0 leaves entry 0 with the phone at 10.0.0.5.
    EXPECT_EQ(SipExtChanTbl().DoneRegister(&done, &channel), c.done) << c.name;
    EXPECT_EQ(V(ExtAt(0).Used), 1) << c.name;
    EXPECT_EQ(V(ExtAt(0).IPAddr), c.addrAfter) << c.name;
    // Whatever the answer, the wait beside the entry ends.
    EXPECT_FALSE(SipExtChanTbl().IsWaitingBeside(0)) << c.name;
  }
  // The server never answers: the newcomer goes, the registered phone stays.
  SetExt({ExtEntry(0, 1, "101", phone, htons(5060)), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
  const SpReqRegister r = request(22, 3600);
  int32_t channel = -1;
  ASSERT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_S_SERVER_ASKED);
  // The wait beside entry 0 is withdrawn by that entry's channel and returns its Call-ID 22.
  EXPECT_EQ(SipExtChanTbl().ReleasePendingByChan(0), 22);
  EXPECT_EQ(V(ExtAt(0).Used), 1);
  EXPECT_EQ(V(ExtAt(0).IPAddr), phone);
}

// A refresh without credentials is taken only from where the phone registered: its source address
// and port, over TCP its connection; a REGISTER naming the phone's Contact from anywhere else is
// challenged. A blob that leaves the entry as it was keeps where the phone registered from; the
// connections of registered phones are the table's to keep open.
TEST_F(TablesTest, RefreshTakenOnlyFromWhereThePhoneRegistered) {
  const uint32_t phone = Addr("10.0.0.5");
  const uint16_t port = htons(5060);
  const auto request = [&](uint32_t src, uint16_t srcPort, int32_t connection, uint8_t credentials) {
    SpReqRegister r;
    r.extension = "101";
    r.remoteAddr = phone;
    r.remotePort = port;
    r.srcAddr = src;
    r.srcPort = srcPort;
    r.connection = connection;
    r.callId = 31;
    r.hasCredentials = credentials;
    return r;
  };
  // -1 is a request with no connection; 7 stands for a request arriving over a connection, which
  // the table must then keep.
  for (const int32_t connection : {-1, 7}) {
    SCOPED_TRACE(connection);
    SetExt({ExtEntry(0), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
    SipExtChanTbl().SetAccepting(1);
    int32_t channel = -1;
    const SpReqRegister reg = request(phone, htons(40000), connection, 1);
    ASSERT_EQ(SipExtChanTbl().RegIPPhone(&reg, &channel), SP_S_SERVER_ASKED);
    SpDoneRegister done;
    done.callId = 31;
    done.accept = 1;
    ASSERT_EQ(SipExtChanTbl().DoneRegister(&done, &channel), S_OK);
    std::vector<int32_t> kept;
    // AddConnections appends the connections of registered phones to the list; with no connection
    // (-1) nothing is added.
    SipExtChanTbl().AddConnections(kept);
    EXPECT_EQ(kept, connection > 0 ? std::vector<int32_t>{connection} : std::vector<int32_t>{});
    for (const bool reloaded : {false, true}) {
      SCOPED_TRACE(reloaded ? "after a blob of the same entries" : "as registered");
      // Pushing the entries back through a blob must keep the recorded source and connection, or
      // the later refreshes would be challenged.
      if (reloaded) SetExt({ExtAt(0), ExtAt(1), ExtAt(2), ExtAt(3)});
      const struct {
        const char* name;
        SpReqRegister r;
        HRESULT result;
      } rows[] = {
          {"the phone", request(phone, htons(40000), connection, 0), S_OK},
          {"another port", request(phone, htons(40001), connection, 0), SP_S_CREDENTIALS_NEEDED},
          {"another address", request(Addr("10.0.0.6"), htons(40000), connection, 0),
           SP_S_CREDENTIALS_NEEDED},
          {"another connection", request(phone, htons(40000), connection > 0 ? connection + 1 : 3, 0),
           SP_S_CREDENTIALS_NEEDED},
      };
      // None of the rows may change the registration: the phone stays on entry 0 at its address,
      // whether the refresh is taken or challenged.
      for (const auto& row : rows) {
        EXPECT_EQ(SipExtChanTbl().RegIPPhone(&row.r, &channel), row.result) << row.name;
        EXPECT_EQ(V(ExtAt(0).Used), 1) << row.name;
        EXPECT_EQ(V(ExtAt(0).IPAddr), phone) << row.name;
      }
    }
    // After the phone unregisters, its connection is no longer kept.
    EXPECT_EQ(SipExtChanTbl().UnRegIPPhone(0, 1), S_OK);
    kept.clear();
    SipExtChanTbl().AddConnections(kept);
    EXPECT_TRUE(kept.empty());
  }
}

// Blobs: round trip, the change list, refusals before anything is read.
TEST_F(TablesTest, BlobsAndChangeLists) {
  std::vector<sSipExtChanEntry> list = {ExtEntry(0), ExtEntry(1, 1, "102", Addr("10.0.0.2")), ExtEntry(2), ExtEntry(3)};
  SetExt(list, 30);
  const int32_t size = SipExtChanTbl().GetBlobSize();
  // Four 136-byte entries, a 20-byte header (16 shared plus 4 for the keep-alive period) and one
  // trailing byte: 544 + 20 + 1 = 565.
  EXPECT_EQ(size, 4 * 136 + 20 + 1);
  // Filled with 0xEE so any byte ToBlob leaves unwritten shows up in the comparison below.
  std::vector<uint8_t> blob(static_cast<size_t>(size), 0xEE);
  // One byte short of GetBlobSize is refused.
  EXPECT_EQ(SipExtChanTbl().ToBlob(blob.data(), static_cast<uint32_t>(size - 1)), -1);
  ASSERT_EQ(SipExtChanTbl().ToBlob(blob.data(), static_cast<uint32_t>(size)), 0);
  // The written blob equals one built from the same entries and period, trailing byte included.
  EXPECT_EQ(blob, Blob(kExtChanForm, list, 30));

  // Each case changes one field of one entry and lists the entry numbers FromBlob must report as
  // changed.
  const struct {
    const char* name;
    int changed;  // entry to change, -1 none
    int field;    // 0 Used, 1 Type, 2 ExtNo, 3 IPAddr, 4 SIPID (not compared)
    std::vector<int32_t> changes;
  } cases[] = {{"same", -1, 0, {}},           {"used", 2, 0, {2}}, {"type", 3, 1, {3}},
               {"extension", 0, 2, {0}},      {"address", 1, 3, {1}}, {"identity only", 1, 4, {}}};
  // Every case starts from the same list, so the change list reflects only that case's edit.
  for (const auto& c : cases) {
    SetExt(list);
    std::vector<sSipExtChanEntry> next = list;
    if (c.changed >= 0) {
      sSipExtChanEntry& e = next[static_cast<size_t>(c.changed)];
      if (c.field == 0) e.Used = 1;
      if (c.field == 1) e.Type = 1;
      if (c.field == 2) SpSetField(e.ExtNo, sizeof e.ExtNo, "555");
      if (c.field == 3) e.IPAddr = Addr("10.0.0.99");
      if (c.field == 4) SpSetField(e.SIPID, sizeof e.SIPID, "sip:x");
    }
    // Built without the extra word, so the keep-alive becomes 0; only entry fields count as
    // changes.
    const std::vector<uint8_t> b = Blob(kExtChanForm, next);
    std::vector<int32_t> changes;
    EXPECT_EQ(SipExtChanTbl().FromBlob(b.data(), static_cast<uint32_t>(b.size()), changes), 0) << c.name;
    EXPECT_EQ(changes, c.changes) << c.name;
  }

  // Another count or renumbered entries: -1, no changes, the new entries stay.
  SetExt(list);
  // Pre-filled so the test can see FromBlob empty the list.
  std::vector<int32_t> changes = {42};
  // Two entries where the table holds four: the lists cannot be compared entry by entry.
  std::vector<uint8_t> b = Blob(kExtChanForm, std::vector<sSipExtChanEntry>{ExtEntry(0, 1, "9"), ExtEntry(1)});
  testing::internal::CaptureStdout();
  EXPECT_EQ(SipExtChanTbl().FromBlob(b.data(), static_cast<uint32_t>(b.size()), changes), -1);
  EXPECT_TRUE(changes.empty());
  // The two-entry blob was still taken in whole.
  EXPECT_EQ(SipExtChanTbl().Count(), 2u);
  // Same count as the table now holds, but the first entry is numbered 5 instead of 0.
  b = Blob(kExtChanForm, std::vector<sSipExtChanEntry>{ExtEntry(5), ExtEntry(1)});
  EXPECT_EQ(SipExtChanTbl().FromBlob(b.data(), static_cast<uint32_t>(b.size()), changes), -1);
  // Both mismatches are reported on stdout with these exact texts.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CmpChanListDiffernce Invalid Size!!!\nChannel No corrput?!\n");

  // Blobs that do not hold what their header says are refused whole.
  SetExt(list);
  const std::vector<uint8_t> good = Blob(kExtChanForm, list);
  std::vector<uint8_t> bad = good;
  // The header claims far more entries than the bytes hold.
  reinterpret_cast<sSipTableBlobHeader*>(bad.data())->count = 1000000;  // oversize count
  EXPECT_EQ(SipExtChanTbl().FromBlob(bad.data(), static_cast<uint32_t>(bad.size()), changes), kSpTableRefused);
  bad = good;
  // A header size past the blob's end.
  reinterpret_cast<sSipTableBlobHeader*>(bad.data())->headerSize = 0x7FFFFFF0;
  EXPECT_EQ(SipExtChanTbl().FromBlob(bad.data(), static_cast<uint32_t>(bad.size()), changes), kSpTableRefused);
  bad = good;
  // An entry size that differs from the table's entry size.
  reinterpret_cast<sSipTableBlobHeader*>(bad.data())->entrySize = 8;
  EXPECT_EQ(SipExtChanTbl().FromBlob(bad.data(), static_cast<uint32_t>(bad.size()), changes), kSpTableRefused);
  // 19 bytes cannot hold even the extension form's 20-byte header.
  EXPECT_EQ(SipExtChanTbl().FromBlob(good.data(), 19, changes), kSpTableRefused);
  EXPECT_EQ(SipExtChanTbl().FromBlob(nullptr, 100, changes), kSpTableRefused);
  // None of the refused blobs changed the table: the count is still four.
  EXPECT_EQ(SipExtChanTbl().Count(), 4u);
  // The refused blobs all carried a keep-alive of 0, so 10 shows that none of them applied its
  // extra word.
  EXPECT_EQ(SipExtChanTbl().GetKeepALivePeriod(), 10);
  // The entries may end short of the +1 the size counts.
  EXPECT_EQ(SipExtChanTbl().FromBlob(good.data(), static_cast<uint32_t>(good.size() - 1), changes), 0);

  // The PSTN table compares its account fields, the password included.
  std::vector<sSipPstnTrkEntry> trunks = {PstnEntry(0), PstnEntry(1)};
  std::vector<uint8_t> p = Blob(kPstnTrkForm, trunks);
  ASSERT_EQ(SipPstnTrkTbl().FromBlob(p.data(), static_cast<uint32_t>(p.size()), changes), -1);  // 0 -> 2 entries
  SpSetField(trunks[1].Password, sizeof trunks[1].Password, "x");
  p = Blob(kPstnTrkForm, trunks);
  changes.clear();
  // Only the password of trunk 1 differs, and that alone is reported as a change.
  EXPECT_EQ(SipPstnTrkTbl().FromBlob(p.data(), static_cast<uint32_t>(p.size()), changes), 0);
  EXPECT_EQ(changes, std::vector<int32_t>{1});
  // Two 210-byte trunk entries, a 16-byte header with no extra word and the trailing byte: 420 +
  // 16 + 1 = 437.
  EXPECT_EQ(SipPstnTrkTbl().GetBlobSize(), 2 * 210 + 16 + 1);
  // The header claims three entries but the bytes hold two.
  reinterpret_cast<sSipTableBlobHeader*>(p.data())->count = 3;
  EXPECT_EQ(SipPstnTrkTbl().FromBlob(p.data(), static_cast<uint32_t>(p.size()), changes), kSpTableRefused);
  // One IP range {1, 2} with the extra word 1, which the table takes as its enable flag.
  std::vector<uint8_t> r = Blob(kIPRestrictForm, std::vector<sSipIPRestrictEntry>{{1, 2}}, 1);
  EXPECT_EQ(SipIPRestrictionTbl().FromBlob(r.data(), static_cast<uint32_t>(r.size())), 0);
  EXPECT_EQ(SipIPRestrictionTbl().GetEnable(), 1);
  // 20 bytes are too few for this blob, which is refused.
  EXPECT_EQ(SipIPRestrictionTbl().FromBlob(r.data(), 20), kSpTableRefused);
}

// Load brings the extension table to SpCounts().ext entries numbered 0 up, dropping extras and
// padding with free entries; the PSTN table does the same with SpCounts().pstn.
TEST_F(TablesTest, NormalizationToTheChannelCounts) {
  SetExt({ExtEntry(0), ExtEntry(1), ExtEntry(2), ExtEntry(3), ExtEntry(4, 1, "104"), ExtEntry(5)});
  // Six entries are cut to four; the registered extension 104 on channel 4 goes with them.
  SipExtChanTbl().Load();
  ASSERT_EQ(SipExtChanTbl().Count(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ExtAt(i).ChanNo, static_cast<int32_t>(i));
  EXPECT_EQ(SipExtChanTbl().FindChanByExt("104"), -1);
  // Two entries are padded to four, the new ones free and numbered 2 and 3; the registered 100 on
  // entry 0 stays.
  SetExt({ExtEntry(0, 1, "100"), ExtEntry(1)});
  SipExtChanTbl().Load();
  ASSERT_EQ(SipExtChanTbl().Count(), 4u);
  EXPECT_EQ(V(ExtAt(2).ChanNo), 2);
  EXPECT_EQ(V(ExtAt(3).ChanNo), 3);
  EXPECT_EQ(V(ExtAt(3).Used), 0);
  EXPECT_EQ(SipExtChanTbl().FindChanByExt("100"), 0);

  // PSTN blanks register every 60 s; a file without AutoNAT reads it as 1.
  SpCounts().pstn = 3;
  // One PSTN entry for three trunks, with no AutoNAT element and an empty password.
  PutTableFile("sippstntrktbl.xml",
               "<SipPstnTrkTbl><Entries><E><ChanID>0</ChanID><Enable>1</Enable><SIPSvrAddr>5</SIPSvrAddr>"
               "<Domain>d</Domain><UserName>u</UserName><Password></Password><RegisterPeriod>30</RegisterPeriod>"
               "</E></Entries></SipPstnTrkTbl>");
  // Load prints to stdout here; the output is captured only to keep it out of the test log.
  testing::internal::CaptureStdout();
  SipPstnTrkTbl().Load();
  testing::internal::GetCapturedStdout();
  // The one entry read from the file is padded with two blanks to the three trunks.
  ASSERT_EQ(SipPstnTrkTbl().Count(), 3u);
  sSipPstnTrkEntry e;
  ASSERT_EQ(SipPstnTrkTbl().GetEntry(0, &e), 0);
  EXPECT_EQ(V(e.AutoNAT), 1);
  EXPECT_EQ(V(e.RegisterPeriod), 30);
  ASSERT_EQ(SipPstnTrkTbl().GetEntry(2, &e), 0);
  // Entry 2 is a padded blank: it registers every 60 s and is disabled.
  EXPECT_EQ(V(e.RegisterPeriod), 60);
  EXPECT_EQ(V(e.Enable), 0);
  EXPECT_EQ(SipPstnTrkTbl().GetEntry(-1, &e), -1);
  // PSTN channels follow the four extension and two trunk channels, so entry 0 is channel 0 + 4 +
  // 2 = 6.
  EXPECT_EQ(SipPstnTrkTbl().FindChanByUser("u"), 0 + 4 + 2);
  int32_t from = 0;
  // from gives the entry to start at; the only entry with server address 5 is channel 6.
  EXPECT_EQ(SipPstnTrkTbl().FindNextByServer(&from, 5), 6);
  ++from;
  // Starting one entry further on, no entry names server 5.
  EXPECT_EQ(SipPstnTrkTbl().FindNextByServer(&from, 5), -1);
  SpCounts().pstn = 1;  // the server lowers the PSTN total
  // Normalize trims the table to the new count without a reload.
  SipPstnTrkTbl().Normalize();
  EXPECT_EQ(SipPstnTrkTbl().Count(), 1u);
}

// 0xFFFF as the channel lets the table choose; a named channel must be free.
TEST_F(TablesTest, AssignStaticPhoneAndDump) {
  SetExt({ExtEntry(0), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
  int32_t channel = 0xFFFF;
  const uint32_t addr = Addr("10.0.0.7");
  std::vector<int32_t> got;
  for (const char* ext : {"201", "202", "203"}) {
    channel = 0xFFFF;
    // Each new extension takes a free entry chosen by the table and reports its channel.
    ASSERT_EQ(SipExtChanTbl().AssignStaticPhone(ext, &channel, addr, 0, 0), S_OK);
    got.push_back(channel);
  }
  // Three free picks from four entries fall on 0, then 3, then 1.
  EXPECT_EQ(got, (std::vector<int32_t>{0, 3, 1}));  // front, back, front
  channel = 0xFFFF;
  // An extension that already has an entry gets that entry back, with the new keep-alive and
  // info-call flags.
  EXPECT_EQ(SipExtChanTbl().AssignStaticPhone("202", &channel, addr, 1, 1), S_OK);  // same extension: its entry
  EXPECT_EQ(channel, 3);
  const sSipExtChanEntry e = ExtAt(3);
  // Entry 3 gets port 10060 and entry 0 port 5060, as these checks expect; the NAT address and
  // port mirror the phone's.
  EXPECT_EQ(V(e.IPPort), htons(10060));
  EXPECT_EQ(V(e.UseKeepALive), 1);
  EXPECT_EQ(V(e.SupportInfoCall), 1);
  EXPECT_EQ(V(e.NatIpAddr), addr);
  EXPECT_EQ(V(e.NatIpPort), htons(10060));
  EXPECT_EQ(V(ExtAt(0).IPPort), htons(5060));
  channel = 2;
  // Channel 2 was still free, so the request for it is honoured.
  EXPECT_EQ(SipExtChanTbl().AssignStaticPhone("204", &channel, addr, 0, 0), S_OK);
  EXPECT_EQ(channel, 2);
  channel = 2;
  // Channel 2 is now taken, and no other entry is chosen instead.
  EXPECT_EQ(SipExtChanTbl().AssignStaticPhone("205", &channel, addr, 0, 0), SP_E_NO_ENTRY);  // taken

  sSipExtChanEntry odd = ExtAt(3);
  // A Type with no name, to see how the dump prints it.
  odd.Type = 7;
  SetExt({ExtAt(0), ExtEntry(1), ExtAt(2), odd});
  // DumpTbl writes one line per entry to the table's log: the fields of a used entry, or a "not
  // used" line.
  SipExtChanTbl().DumpTbl();
  EXPECT_EQ(sptest::ReadFile(env_.LogPath("sipextchantbl.log")),
            "Ch=0,Ext=201,IPAdd=10.0.0.7,Type=BASIC,bUseKeepALive=0,bSupportInfoCall=0\n"
            "Ch=1 is not used!\n"
            "Ch=2,Ext=204,IPAdd=10.0.0.7,Type=BASIC,bUseKeepALive=0,bSupportInfoCall=0\n"
            "Ch=3,Ext=202,IPAdd=10.0.0.7,Type=?[7),bUseKeepALive=1,bSupportInfoCall=1\n");
}

// Golden files: what the writers produce byte for byte, and what the readers take from them.
TEST_F(TablesTest, GoldenFiles) {
  sSipExtChanEntry a = ExtEntry(0, 1, "101", Addr("127.0.0.1"), htons(5060));
  // The SIPID carries the XML special characters <, & and >.
  SpSetField(a.SIPID, sizeof a.SIPID, "a<b&c>d");
  a.Type = 1;
  a.UseKeepALive = 1;
  a.SupportInfoCall = 1;
  a.RegTime = 12345;  // not in the file
  sSipExtChanEntry b = ExtEntry(1, 2, "102", Addr("10.0.0.200"), htons(10060));
  b.NatIpAddr = Addr("192.168.1.20");
  b.NatIpPort = htons(5062);
  b.BehindNat = 1;
  b.RegCallId = 99;  // not in the file
  SetExt({a, b}, 30);
  // Save writes the extension table file, which must match the golden file byte for byte.
  ASSERT_EQ(SipExtChanTbl().Save(), 0);
  EXPECT_EQ(sptest::ReadFile(TablePath("sipextchantbl.xml")), Golden("sipextchantbl.xml"));

  PutTableFile("sipiprestriction.xml", Golden("sipiprestriction.xml"));
  ASSERT_EQ(SipIPRestrictionTbl().Load(), 0);
  // Loading the same file twice leaves two entries, not four.
  ASSERT_EQ(SipIPRestrictionTbl().Load(), 0);  // a second start does not add the entries again
  ASSERT_EQ(SipIPRestrictionTbl().Count(), 2u);
  sSipIPRestrictEntry r;
  ASSERT_TRUE(SipIPRestrictionTbl().EntryAt(1, &r));
  EXPECT_EQ(V(r.From), Addr("10.0.0.1"));
  EXPECT_EQ(V(r.To), Addr("10.0.0.200"));
  // The file is removed so Save writes a fresh one from the loaded entries, which must equal the
  // file read.
  std::filesystem::remove(TablePath("sipiprestriction.xml"));
  ASSERT_EQ(SipIPRestrictionTbl().Save(), 0);
  EXPECT_EQ(sptest::ReadFile(TablePath("sipiprestriction.xml")), Golden("sipiprestriction.xml"));

  // The golden PSTN file gives entry 0 an escaped user name, a register period of 20 and AutoNAT
  // 0.
  PutTableFile("sippstntrktbl.xml", Golden("sippstntrktbl.xml"));
  ASSERT_EQ(SipPstnTrkTbl().Load(), 0);
  sSipPstnTrkEntry e;
  ASSERT_EQ(SipPstnTrkTbl().GetEntry(0, &e), 0);
  EXPECT_EQ(V(e.SIPSvrAddr), Addr("10.0.0.200"));
  EXPECT_STREQ(e.Domain, "voip.example.net");
  EXPECT_STREQ(e.UserName, "trunk&one");
  EXPECT_EQ(V(e.RegisterPeriod), 20);
  EXPECT_EQ(V(e.AutoNAT), 0);
  std::filesystem::remove(TablePath("sippstntrktbl.xml"));
  ASSERT_EQ(SipPstnTrkTbl().Save(), 0);
  EXPECT_EQ(sptest::ReadFile(TablePath("sippstntrktbl.xml")), Golden("sippstntrktbl.xml"));

  // The OCID table is loaded only from its file; before that it reports not loaded.
  PutTableFile("ocid.xml", Golden("ocid.xml"));
  EXPECT_FALSE(OCIDTbl().IsLoaded());
  ASSERT_TRUE(OCIDTbl().Load());
  EXPECT_EQ(OCIDTbl().GetDefault(), "8005550100");
  // Numbers inside and outside the file's ranges, of several lengths, plus the empty number, which
  // is never inside.
  const struct {
    const char* number;
    bool inside;
  } numbers[] = {{"200", true}, {"250", true}, {"2999", false}, {"2500", true}, {"20", false},
                 {"300", false}, {"5150", true}, {"51", false}, {"", false}};
  for (const auto& n : numbers) EXPECT_EQ(OCIDTbl().InRange(n.number), n.inside) << n.number;
  std::string number = "300";
  // A number outside every range is replaced by the default.
  OCIDTbl().Substitute(number);
  EXPECT_EQ(number, "8005550100");
  number = "250";
  // A number inside a range is left as it is.
  OCIDTbl().Substitute(number);
  EXPECT_EQ(number, "250");
  std::filesystem::remove(TablePath("ocid.xml"));
  // Without its file, Load fails and the table reports not loaded again.
  EXPECT_FALSE(OCIDTbl().Load());
  EXPECT_FALSE(OCIDTbl().IsLoaded());
}

// The tables the server hands over name phones, their addresses and accounts: each is written
// mode 0600, an older file of another mode too.
TEST_F(TablesTest, TablesAreWrittenForTheOwnerOnly) {
  SetExt({ExtEntry(0, 1, "101", Addr("127.0.0.1"), htons(5060))});
  // Each table's file name with the call that saves it.
  const struct {
    const char* file;
    std::function<int32_t()> save;
  } tables[] = {{"sipextchantbl.xml", [] { return SipExtChanTbl().Save(); }},
                {"sipiprestriction.xml", [] { return SipIPRestrictionTbl().Save(); }},
                {"sippstntrktbl.xml", [] { return SipPstnTrkTbl().Save(); }}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.file);
    // An older file left world-readable at 0644 before the save.
    PutTableFile(t.file, "<old/>");
    ASSERT_EQ(::chmod(TablePath(t.file).c_str(), 0644), 0);
    ASSERT_EQ(t.save(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(TablePath(t.file).c_str(), &st), 0);
    // Saving over the old file leaves it at 0600, not at the mode it had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file written from scratch must come out 0600 too.
    std::filesystem::remove(TablePath(t.file));
    ASSERT_EQ(t.save(), 0);
    ASSERT_EQ(::stat(TablePath(t.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A hostile PSTN file: too many entries, over-long texts, odd numbers. Every text is cut to its
// field and terminated, and the table keeps one entry per trunk.
TEST_F(TablesTest, HostileFileIsReadSafely) {
  std::string doc = "<SipPstnTrkTbl><Entries>";
  // Fifty entries with negative channel numbers, an Enable of 70000, a server address beyond 32
  // bits and texts longer than their fields.
  for (int i = 0; i < 50; ++i)
    doc += "<E><ChanID>-" + std::to_string(i) + "</ChanID><Enable>70000</Enable><SIPSvrAddr>99999999999</SIPSvrAddr>"
           "<Domain>" + std::string(300, 'd') + "</Domain><UserName>" + std::string(90, 'u') +
           "</UserName><Password>" + std::string(40, 'p') + "</Password></E>";
  doc += "</Entries></SipPstnTrkTbl>";
  PutTableFile("sippstntrktbl.xml", doc);
  testing::internal::CaptureStdout();
  // Load prints to stdout here; the output is captured only to keep it out of the test log.
  ASSERT_EQ(SipPstnTrkTbl().Load(), 0);
  testing::internal::GetCapturedStdout();
  // Only SpCounts().pstn entries, two, are kept from the fifty.
  ASSERT_EQ(SipPstnTrkTbl().Count(), 2u);
  sSipPstnTrkEntry e;
  ASSERT_EQ(SipPstnTrkTbl().GetEntry(1, &e), 0);
  // Domain and UserName hold 79 characters and Password 31, each with its terminator after.
  EXPECT_EQ(std::string(e.Domain), std::string(79, 'd'));
  EXPECT_EQ(std::string(e.UserName), std::string(79, 'u'));
  EXPECT_EQ(std::string(e.Password), std::string(31, 'p'));
  // The over-large server address is capped at 0x7FFFFFFF.
  EXPECT_EQ(V(e.SIPSvrAddr), 0x7FFFFFFFu);
  // The password in the clear was sealed by a save at once.
  EXPECT_EQ(sptest::ReadFile(TablePath("sippstntrktbl.xml")).find(std::string(31, 'p')), std::string::npos);
}

// The PSTN passwords: sealed in a 0600 file under a key from the settings, read back, and an old
// file in the clear is sealed at its first reading.
TEST_F(TablesTest, PstnPasswordsAreSealed) {
  // The password holds & < and >, so it must come back exactly after sealing.
  const std::string secret = "Pstn-S3cret&<x>";
  std::vector<sSipPstnTrkEntry> trunks = {PstnEntry(0), PstnEntry(1)};
  trunks[0].Enable = 1;
  SpSetField(trunks[0].UserName, sizeof trunks[0].UserName, "acct");
  SpSetField(trunks[0].Password, sizeof trunks[0].Password, secret);
  std::vector<int32_t> changes;
  // Trunk 0 is enabled with an account and the password; trunk 1 is a blank.
  const std::vector<uint8_t> blob = Blob(kPstnTrkForm, trunks);
  SipPstnTrkTbl().FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), changes);
  ASSERT_EQ(SipPstnTrkTbl().Save(), 0);
  const std::string file = sptest::ReadFile(TablePath("sippstntrktbl.xml"));
  // The saved file has no trace of the password, only a sealed form starting with "enc1:".
  EXPECT_EQ(file.find("Pstn-S3cret"), std::string::npos);
  EXPECT_NE(file.find("<Password>enc1:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(TablePath("sippstntrktbl.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory holding the tables is kept at 0700.
  ASSERT_EQ(::stat((env_.root() + "/zidovizu/sp/selkar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The sealing key lies in the settings as a 32-byte binary value; a 64-byte buffer shows its
  // real size.
  std::vector<uint8_t> key(64);
  DWORD type = 0, size = 64;
  HKEY hkey = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelkarSettingsKey, 0, KEY_READ, &hkey), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(hkey, kSpSecretKeyValue, nullptr, &type, key.data(), &size), ERROR_SUCCESS);
  RegCloseKey(hkey);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 32u);

  // The table is first overwritten with blank trunks, so the password after Load can only come
  // from the file.
  const std::vector<uint8_t> blank = Blob(kPstnTrkForm, std::vector<sSipPstnTrkEntry>{PstnEntry(0), PstnEntry(1)});
  SipPstnTrkTbl().FromBlob(blank.data(), static_cast<uint32_t>(blank.size()), changes);
  ASSERT_EQ(SipPstnTrkTbl().Load(), 0);
  sSipPstnTrkEntry e;
  ASSERT_EQ(SipPstnTrkTbl().GetEntry(0, &e), 0);
  EXPECT_EQ(std::string(e.Password), secret);

  // Each save seals anew; a damaged stored form gives no password.
  std::string sealed;
  // Two seals of the same text differ, yet each opens back to it.
  ASSERT_TRUE(SpSealSecret("pw", sealed));
  std::string again;
  ASSERT_TRUE(SpSealSecret("pw", again));
  EXPECT_NE(sealed, again);
  std::string plain;
  EXPECT_TRUE(SpOpenSecret(sealed, plain));
  EXPECT_EQ(plain, "pw");
  // One character near the end is swapped for A, or for B when it already is A, so the sealed form
  // surely changes.
  sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(SpOpenSecret(sealed, plain));
  // A stored form that is not a valid sealed text gives no password either.
  EXPECT_FALSE(SpOpenSecret("enc1:***", plain));

  // An old file with the password in the clear and no AutoNAT, left at 0644.
  PutTableFile("sippstntrktbl.xml", Golden("sippstntrktbl_plain.xml"));
  ::chmod(TablePath("sippstntrktbl.xml").c_str(), 0644);
  testing::internal::CaptureStdout();
  // Load prints to stdout here; the output is captured only to keep it out of the test log.
  ASSERT_EQ(SipPstnTrkTbl().Load(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(SipPstnTrkTbl().GetEntry(0, &e), 0);
  EXPECT_STREQ(e.Password, "Old-Plain-Pw");
  EXPECT_EQ(V(e.AutoNAT), 1);
  // Reading the clear file seals it at once: the password is gone from the file and the mode is
  // 0600.
  EXPECT_EQ(sptest::ReadFile(TablePath("sippstntrktbl.xml")).find("Old-Plain-Pw"), std::string::npos);
  ASSERT_EQ(::stat(TablePath("sippstntrktbl.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A TableKey setting of the wrong kind is kept as it is, and the PSTN trunk table is neither
// written (the sealed passwords would be lost) nor read until the setting is mended.
TEST_F(TablesTest, TableKeyOfTheWrongKindStopsThePstnTable) {
  // A sealed file is saved first while the key is still good.
  std::vector<sSipPstnTrkEntry> trunks = {PstnEntry(0), PstnEntry(1)};
  trunks[0].Enable = 1;
  SpSetField(trunks[0].Password, sizeof trunks[0].Password, "Pw-1");
  std::vector<int32_t> changes;
  const std::vector<uint8_t> blob = Blob(kPstnTrkForm, trunks);
  SipPstnTrkTbl().FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), changes);
  ASSERT_EQ(SipPstnTrkTbl().Save(), 0);
  const std::string sealed = sptest::ReadFile(TablePath("sippstntrktbl.xml"));

  HKEY hkey = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelkarSettingsKey, 0, KEY_ALL_ACCESS, &hkey), ERROR_SUCCESS);
  // The key value is replaced with a DWORD, a kind the sealing cannot use.
  const DWORD wrong = 5;
  ASSERT_EQ(RegSetValueExA(hkey, kSpSecretKeyValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wrong), sizeof wrong),
            ERROR_SUCCESS);
  // Save fails and the file is left as it was, sealed passwords included.
  EXPECT_EQ(SipPstnTrkTbl().Save(), -1);
  EXPECT_EQ(sptest::ReadFile(TablePath("sippstntrktbl.xml")), sealed);
  // Load fails as well rather than reading the sealed passwords without their key.
  EXPECT_EQ(SipPstnTrkTbl().Load(), -1);
  std::string out;
  // Sealing any text fails while the key is of the wrong kind.
  EXPECT_FALSE(SpSealSecret("x", out));
  DWORD type = 0;
  DWORD size = 0;
  // The DWORD is still there: the bad setting was not overwritten with a new key.
  EXPECT_EQ(RegQueryValueExA(hkey, kSpSecretKeyValue, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(hkey);
}

// The BOARD registration records the table sends, as the server reads them.
TEST_F(TablesTest, RegistrationRecords) {
  // A provider with a board; the sink copies every record the table sends to the server.
  IVexaSP* sp = CreateSPObject();
  ASSERT_NE(sp, nullptr);
  IVexaSPNotify* notify = nullptr;
  ASSERT_EQ(sp->GetEventSource(&notify), S_OK);
  sptest::CopySink sink;
  int32_t cookie = 0;
  ASSERT_EQ(notify->Advise(0, &sink, &cookie), S_OK);
  IVexaSPBoard* board = nullptr;
  ASSERT_EQ(sp->OpenBoard(0, &board), S_OK);
  // The board's logical id, 5, is set before any record is sent.
  board->SetLogicalId(5);
  SpCounts().ext = 4;
  SetExt({ExtEntry(0, 1, "100"), ExtEntry(1), ExtEntry(2), ExtEntry(3)});
  SipExtChanTbl().SetAccepting(1);
  SpReqRegister r;
  // 26 digits: the registration record takes 23 of them, while the entry keeps 19 and a
  // terminator.
  r.extension = "12345678901234567890123456";  // the record takes 23 bytes, unterminated
  r.remoteAddr = Addr("10.0.0.5");
  r.remotePort = htons(5060);
  r.srcAddr = r.remoteAddr;
  r.callId = 77;
  r.hasCredentials = 1;
  r.userName = "u1";
  r.realm = "realm";
  r.uri = "sip:x";
  r.nonce = std::string(40, 'n');
  r.response = "0123456789abcdef0123456789abcdef";
  r.method = "REGISTER";
  int32_t channel = -1;
  // Entry 0 holds 100, so the request waits on entry 1 with Call-ID 77.
  ASSERT_EQ(SipExtChanTbl().RegIPPhone(&r, &channel), SP_S_SERVER_ASKED);
  EXPECT_EQ(SipExtChanTbl().UnRegIPPhone(0, 1), S_OK);
  // A waiting registration the server never answered is withdrawn: the server hears of it.
  EXPECT_EQ(SipExtChanTbl().ReleasePendingByChan(1), 77);
  // The sink is detached and the provider released before its three records are read.
  notify->UnAdvise(cookie);
  ReleaseSPObject();
  // Three records in order: the registration the server is asked about, the unregistration of
  // channel 0 and the withdrawal of the wait on channel 1.
  ASSERT_EQ(sink.records.size(), 3u);
  const uint8_t* reg = sink.records[0].data();
  const auto word = sptest::Word;
  const auto text = [](const uint8_t* rec, size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(rec + at), n); };
  // sptest::Word reads a word at the given byte offset; text copies n bytes from that offset as
  // they are.
  EXPECT_EQ(word(reg, 4), 0);  // board word 0
  EXPECT_EQ(word(reg, 32), SP_EVCLASS_BOARD);
  EXPECT_EQ(word(reg, 36), SP_BOARD_REGISTRATION);
  EXPECT_EQ(word(reg, 44), 0);
  // The extension is cut to 23 bytes with no terminator.
  EXPECT_EQ(text(reg, 69, 23), "12345678901234567890123");
  EXPECT_EQ(static_cast<uint32_t>(word(reg, 92)), Addr("10.0.0.5"));
  EXPECT_EQ(reg[116], 1);
  EXPECT_EQ(text(reg, 117, 3), std::string("u1\0", 3));
  // The 40-character nonce is cut to 36 bytes.
  EXPECT_EQ(text(reg, 309, 36), std::string(36, 'n'));  // cut to its field
  EXPECT_EQ(text(reg, 381, 9), std::string("REGISTER\0", 9));
  EXPECT_EQ(word(reg, 404), 77);
  EXPECT_EQ(word(reg, 408), 105);
  EXPECT_EQ(word(reg, 412), 1);
  const uint8_t* unreg = sink.records[1].data();
  // The unregistration and the withdrawal both carry 1 at offset 44, where the registration
  // carried 0.
  EXPECT_EQ(word(unreg, 44), 1);
  EXPECT_EQ(unreg[48], 1);
  EXPECT_EQ(text(unreg, 49, 4), std::string("100\0", 4));
  const uint8_t* withdrawn = sink.records[2].data();
  EXPECT_EQ(word(withdrawn, 44), 1);
  // The withdrawal carries the extension as the entry stored it: 19 digits and a terminator.
  EXPECT_EQ(text(withdrawn, 49, 20), std::string("1234567890123456789\0", 20));  // as the entry keeps it
}
