// The access object's members that need no server: its state, the texts of times and the
// process-wide switches.
#include <gtest/gtest.h>

#include <string>

#include "access.h"
#include "link_switches.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "temp_registry.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComPtr;

// Tests the access object's members that need no server connection, on a freshly created object
// reached through IAAccess. SetUp creates the COM object and queries for the interface. TearDown
// clears the process-wide access options and skip-response switch, because SetOption and
// SkipResponse change state that outlives the object and would carry into later tests. The
// registry member is held for the fixture's whole lifetime.
class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::com::CreateObject(&object_), S_OK);
    ASSERT_EQ(object_->QueryInterface(IID_IAAccess, access_.PutVoid()), S_OK);
  }
  void TearDown() override {
    SetAccessOptions(0);
    SetSkipResponseSwitch(false);
  }
  // The getter's result is checked with EXPECT, so a failing getter marks the test failed but
  // still returns the text read.
  std::string Server() {
    Bstr name;
    EXPECT_EQ(access_->get_Server(name.Out()), S_OK);
    return name.Utf8();
  }

  vxtest::TempRegistry registry_;
  ComPtr<platform::com::ComObject<CAAccess>> object_;
  ComPtr<IAAccess> access_;
};

TEST_F(Access, ConnectDisconnectAndPort) {
  LONG v = 0;
  EXPECT_EQ(access_->get_MajorVer(&v), S_OK);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(access_->get_MinorVer(&v), S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Server(), "");
  EXPECT_EQ(access_->Connect(Bstr(u"").Get()), E_INVALIDARG);
  const std::u16string longName(80, u'a');
  ASSERT_EQ(access_->Connect(Bstr(longName).Get()), S_OK);
  // An 80-character name is stored cut to its first 63 characters.
  EXPECT_EQ(Server(), std::string(63, 'a'));
  // A second Connect while connected is refused with this code and keeps the first name.
  EXPECT_EQ(access_->Connect(Bstr(u"other").Get()), static_cast<HRESULT>(0x7004A001));
  EXPECT_EQ(Server(), std::string(63, 'a'));
  VARIANT_BOOL connected = VARIANT_FALSE;
  EXPECT_EQ(access_->get_IsConnected(&connected), S_OK);
  EXPECT_EQ(connected, VARIANT_TRUE);
  // Ports below 1024, above 65535 and negative are refused; 1024 is accepted.
  for (LONG bad : {1023, 65536, -1}) EXPECT_EQ(access_->put_Port(bad), E_INVALIDARG) << bad;
  EXPECT_EQ(access_->put_Port(1024), S_OK);
  ComPtr<IASession> session;
  EXPECT_EQ(access_->Logon(Bstr(u"").Get(), Bstr(u"x").Get(), A_LOGON_TYPE_EXT, session.GetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(access_->Logon(Bstr(u"100").Get(), nullptr, A_LOGON_TYPE_EXT, nullptr), E_POINTER);
  ComPtr<IEnumSession> sessions;
  ASSERT_EQ(access_->EnumSession(sessions.GetAddressOf()), S_OK);
  IASession* none = nullptr;
  ULONG fetched = 7;
  // With no logon the enumerator is empty: Next returns S_FALSE and sets fetched to 0, overwriting
  // the 7.
  EXPECT_EQ(sessions->Next(1, &none, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(access_->Disconnect(), S_OK);
  EXPECT_EQ(access_->get_Port(&v), S_OK);
  // Disconnect puts the port back to 10025, although 1024 was set, and empties the server name. A
  // second Disconnect still succeeds.
  EXPECT_EQ(v, 10025);
  EXPECT_EQ(Server(), "");
  EXPECT_EQ(access_->Disconnect(), S_OK);
  EXPECT_EQ(access_->get_SystemID(nullptr), E_FAIL);
}

TEST_F(Access, TimeTexts) {
  const struct {
    LONG seconds;
    const char* text;
  } spans[] = {{0, "0:00:00"}, {3661, "1:01:01"}, {59, "0:00:59"}, {360000, "100:00:00"}};
  for (const auto& row : spans) {
    Bstr text;
    ASSERT_EQ(access_->TimeSpan2String(row.seconds, text.Out()), S_OK);
    EXPECT_EQ(text.Utf8(), row.text);
  }
  Bstr text;
  EXPECT_EQ(access_->TimeSpan2String(-1, text.Out()), E_INVALIDARG);
  EXPECT_EQ(access_->Time2String(-1, text.Out()), E_INVALIDARG);
  ASSERT_EQ(access_->Time2String(0, text.Out()), S_OK);
  const std::string epoch = text.Utf8();
  EXPECT_NE(epoch.find("19"), std::string::npos) << epoch;  // 1970, or 1969 west of Greenwich
  EXPECT_EQ(epoch.back(), '\n');
}

TEST_F(Access, OptionsAndSwitches) {
  EXPECT_EQ(access_->SetOption(VARIANT_TRUE, ::A_OPT_FOR_WARDLEX, 0), S_OK);
  EXPECT_EQ(AccessOptions() & 1, 1);
  // Only VARIANT_TRUE sets an option: 1 clears it.
  EXPECT_EQ(access_->SetOption(1, ::A_OPT_FOR_WARDLEX, 0), S_OK);
  EXPECT_EQ(AccessOptions() & 1, 0);
  EXPECT_EQ(access_->SetOption(VARIANT_TRUE, ::A_OPT_FOR_PELLUXIVR, 0), S_OK);
  EXPECT_TRUE(SkipResponseSwitch());
  EXPECT_EQ(access_->SetOption(VARIANT_FALSE, ::A_OPT_FOR_PELLUXIVR, 0), S_OK);
  EXPECT_FALSE(SkipResponseSwitch());
  // SkipResponse turns the switch back on after SetOption cleared it.
  EXPECT_EQ(access_->SkipResponse(2, 99), S_OK);
  EXPECT_TRUE(SkipResponseSwitch());
  for (VARIANT_BOOL b : {VARIANT_TRUE, VARIANT_FALSE}) EXPECT_EQ(access_->EnableDirCon(b), S_OK);
  VARIANT_BOOL active = VARIANT_FALSE;
  EXPECT_EQ(access_->get_IsActive(&active), S_OK);
  EXPECT_EQ(active, VARIANT_TRUE);
}

}  // namespace
