// Routing requests from the simulated PBX and the answers of the routing service: the 516-byte
// action block each answer puts on the wire, the argument checks that send nothing, the call's
// tag shared by its requests and dropped with the call, and a request that outlives its session.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objects/routing_request.h"
#include "service_fixture.h"

namespace {

using namespace vexacom;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;
using vxtest::Hr;
namespace ev = linksim::events;

// An action block as the layout gives it, written field by field.
struct Image {
  // Every byte starts at zero, so fields a row does not write must be zero on the wire too.
  uint8_t b[516] = {};
  Image& Int(size_t at, int32_t v) {
    // Little-endian: Int(0, 13) gives bytes 0d 00 00 00, and -1 gives ff ff ff ff.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    return *this;
  }
  Image& Text(size_t at, const std::string& t) {
    // Copies without a terminator; the zero bytes that follow end the text.
    std::memcpy(b + at, t.data(), t.size());
    return *this;
  }
  // An answer with an action code other than 13: the code, the default time-outs and the tag.
  static Image Common(int32_t code, const std::string& tag) {
    Image i;
    // Offset 76 holds the PSTN time-out (default 7) and 80 the web time-out (default 30), matching
    // the defaults checked in RefusedArguments; 44 holds the tag.
    i.Int(0, code).Int(76, 7).Int(80, 30).Text(44, tag);
    return i;
  }
};

// Lowercase hex with a space after every fourth byte, so a failed comparison shows which 4-byte
// field differs.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
    if (i % 4 == 3) s += ' ';
  }
  return s;
}

class Routing : public vxtest::ServiceFixture {
 protected:
  void SetUp() override {
    InstallRoutingObjects();
    LogOn();
    addr_ = Service<IADDR>(A_SERVICE_DDR);
    ASSERT_TRUE(addr_);
  }
  // Sends a request of the call and returns it as the client's sink got it.
  ComPtr<IDDRRequest> Request(int32_t sequenceId, const ev::DdrRecord& r, const std::string& menu = "Main") {
    // Counts requests first, so the returned object is the one this event produced even when
    // earlier requests are kept.
    const size_t n = sink_.Count(A_DDR_REQUEST);
    SendAndSettle(5019, kOwnPad, ev::Ddr(sequenceId, kOwnPad, r, &menu));
    EXPECT_EQ(sink_.Count(A_DDR_REQUEST), n + 1);
    return sink_.Object<IDDRRequest>(A_DDR_REQUEST, n);
  }
  // The IVR and user text set here are what UpdateIVRData and RawIVRData are expected to give
  // back.
  ComPtr<IDDRRequest> Request(int32_t sequenceId, int32_t callSession, int32_t state = 0) {
    ev::DdrRecord r;
    r.callSession = callSession;
    r.state = state;
    r.ivrData = "Acct=42&Lang=en";
    r.userData = "user text";
    return Request(sequenceId, r);
  }
  // The next routing answer on the wire.
  SimRecord Sent() {
    SimRecord r;
    // On a timeout the test fails and an empty record is returned.
    EXPECT_TRUE(server_.WaitForCommand(1047, 5000, &r));
    return r;
  }
  static std::string Tag(IDDRRequest* request) {
    BSTR t = nullptr;
    EXPECT_EQ(request->get_Tag(&t), S_OK);
    // Adopt takes ownership of the returned BSTR so it is freed.
    return Bstr::Adopt(t).Utf8();
  }

  ComPtr<IADDR> addr_;
};

TEST_F(Routing, EveryAnswerPutsItsActionBlockOnTheWire) {
  ComPtr<IDDRRequest> request = Request(41, 900);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->put_Tag(Bstr(u"crm-7").Get()), S_OK);
  // The priority is not in the action block; it shows up in the four bytes at 540 of every answer.
  ASSERT_EQ(addr_->put_Priority(3), S_OK);
  IDDRRequest* q = request.Get();
  std::string prompts70;
  for (int i = 1; i <= 70; ++i) prompts70 += "~" + std::to_string(i);
  Image seventy;
  seventy.Int(0, 13);
  // 64 slots from 260 end exactly at 516, the block's end; numbers past the 64th are dropped.
  for (int i = 0; i < 64; ++i) seventy.Int(260 + 4 * i, i + 1);

  // GotoItem writes item - 1 in hex, then "&" and the item text without its first character: 3 and
  // "M12" give "2&12", 0 gives "ffffffff" and 254 gives "fd". Texts at 84 and 4 keep 31
  // characters. Code 13 answers carry neither the time-outs nor the tag. PlayPrompt keeps nonzero
  // numbers, adds 0x8000 after "*", stops a number at a non-digit and skips empty ones, so
  // "0~7x~~*0*9" gives 7 and 9 | 0x8000.
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    Image want;
  } rows[] = {
      {"NoAction", [&] { return addr_->NoAction(q); }, Image::Common(0, "crm-7")},
      {"ToTop", [&] { return addr_->ToTop(q); }, Image::Common(1, "crm-7")},
      {"ToMailbox", [&] { return addr_->ToMailbox(q); }, Image::Common(9, "crm-7")},
      {"ToOperator", [&] { return addr_->ToOperator(q); }, Image::Common(4, "crm-7")},
      {"GotoItem 3 M12", [&] { return addr_->GotoItem(q, 3, Bstr(u"M12").Get()); },
       Image::Common(2, "crm-7").Text(84, "2&12")},
      {"GotoItem 3 M", [&] { return addr_->GotoItem(q, 3, Bstr(u"M").Get()); }, Image::Common(2, "crm-7").Text(84, "2&")},
      {"GotoItem 0 X7", [&] { return addr_->GotoItem(q, 0, Bstr(u"X7").Get()); },
       Image::Common(2, "crm-7").Text(84, "ffffffff&7")},
      {"GotoItem 254 long item", [&] { return addr_->GotoItem(q, 254, Bstr(u"Mabcdefghijklmnopqrstuvwxyz0123456789").Get()); },
       Image::Common(2, "crm-7").Text(84, "fd&abcdefghijklmnopqrstuvwxyz01")},
      {"Transfer", [&] { return addr_->Transfer(q, Bstr(u"5551234").Get()); },
       Image::Common(3, "crm-7").Text(4, "5551234")},
      {"Transfer long", [&] { return addr_->Transfer(q, Bstr(u"12345678901234567890123456789012345").Get()); },
       Image::Common(3, "crm-7").Text(4, "1234567890123456789012345678901")},
      {"Record", [&] { return addr_->Record(q, Bstr(u"201").Get()); }, Image::Common(8, "crm-7").Text(4, "201")},
      {"CollectDigit", [&] { return addr_->CollectDigit(q, 2, 6); }, Image::Common(12, "crm-7").Int(36, 2).Int(40, 6)},
      {"CollectDigit as given", [&] { return addr_->CollectDigit(q, 9, -1); },
       Image::Common(12, "crm-7").Int(36, 9).Int(40, -1)},
      {"Disconnect", [&] { return addr_->Disconnect(q); }, Image::Common(10, "crm-7")},
      {"CallBack", [&] { return addr_->CallBack(q); }, Image::Common(11, "crm-7")},
      {"CollectExt", [&] { return addr_->CollectExt(q); }, Image::Common(6, "crm-7")},
      {"DialByName", [&] { return addr_->DialByName(q); }, Image::Common(5, "crm-7")},
      {"Directory", [&] { return addr_->Directory(q); }, Image::Common(7, "crm-7")},
      {"PlayPrompt ~12*34~56", [&] { return addr_->PlayPrompt(q, Bstr(u"~12*34~56").Get()); },
       Image().Int(0, 13).Int(260, 12).Int(264, 34 | 0x8000).Int(268, 56)},
      {"PlayPrompt *5", [&] { return addr_->PlayPrompt(q, Bstr(u"*5").Get()); }, Image().Int(0, 13).Int(260, 0x8005)},
      {"PlayPrompt 0~7x~~*0*9", [&] { return addr_->PlayPrompt(q, Bstr(u"0~7x~~*0*9").Get()); },
       Image().Int(0, 13).Int(260, 7).Int(264, 9 | 0x8000)},
      {"PlayPrompt 70 numbers", [&] { return addr_->PlayPrompt(q, Bstr::FromUtf8(prompts70).Get()); }, seventy},
      {"UpdateIVRData", [&] { return addr_->UpdateIVRData(q); },
       Image().Int(0, 13).Text(4, "Acct=42&Lang=en").Text(132, "user text")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.call(), S_OK);
    const SimRecord r = Sent();
    ASSERT_EQ(r.params.size(), 1u);
    const std::vector<uint8_t>& d = r.params[0].data;
    // The 516-byte block starts at 24; 24 + 516 = 540, followed by the priority.
    ASSERT_EQ(d.size(), 548u);
    EXPECT_EQ(Hex(d.data() + 24, 516), Hex(row.want.b, 516));
    int32_t seq = 0, location = 0, extra = 0;
    std::memcpy(&seq, d.data() + 8, 4);
    std::memcpy(&location, d.data() + 12, 4);
    std::memcpy(&extra, d.data() + 540, 4);
    EXPECT_EQ(seq, 41);
    EXPECT_EQ(location, kOwnPad);
    EXPECT_EQ(extra, 3);
    EXPECT_EQ(r.sequenceId, 41);
  }
}

// Only VARIANT_TRUE switches the prompt on, so 1 leaves it off while the time-outs and the page at
// 116 join the first answer. Once switched on, prompt ID 77 appears at 244 in the next answer,
// with the page still there.
TEST_F(Routing, PromptAndWebPageJoinEveryAnswerWhenSwitchedOn) {
  ComPtr<IDDRRequest> request = Request(5, 901);
  ASSERT_EQ(addr_->put_PromptID(77), S_OK);
  ASSERT_EQ(addr_->put_PushPage(Bstr(u"http://crm/p").Get()), S_OK);
  ASSERT_EQ(addr_->put_EnablePrompt(1), S_OK);  // not VARIANT_TRUE: stays off
  ASSERT_EQ(addr_->put_EnableWebPage(VARIANT_TRUE), S_OK);
  ASSERT_EQ(addr_->put_PSTNTimeout(12), S_OK);
  ASSERT_EQ(addr_->put_WebTimeout(-4), S_OK);
  VARIANT_BOOL on = 0;
  ASSERT_EQ(addr_->get_EnablePrompt(&on), S_OK);
  EXPECT_EQ(on, VARIANT_FALSE);
  ASSERT_EQ(addr_->NoAction(request.Get()), S_OK);
  Image want;
  want.Int(76, 12).Int(80, -4).Text(116, "http://crm/p");
  EXPECT_EQ(Hex(Sent().params[0].data.data() + 24, 516), Hex(want.b, 516));

  ASSERT_EQ(addr_->put_EnablePrompt(VARIANT_TRUE), S_OK);
  ASSERT_EQ(addr_->get_EnablePrompt(&on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  ASSERT_EQ(addr_->ToTop(request.Get()), S_OK);
  // want is reused, so the time-outs and page from the first answer are still expected.
  want.Int(0, 1).Int(244, 77);
  EXPECT_EQ(Hex(Sent().params[0].data.data() + 24, 516), Hex(want.b, 516));
}

// Every refusal must leave earlier settings as they were and send nothing: a null request is
// refused before its other arguments are checked, and zero is refused for the prompt ID and both
// time-outs.
TEST_F(Routing, RefusedArgumentsSendNothingAndKeepTheOldValues) {
  ComPtr<IDDRRequest> request = Request(6, 902);
  IDDRRequest* q = request.Get();
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT want;
  } rows[] = {
      {"null request", [&] { return addr_->NoAction(nullptr); }, E_POINTER},
      {"null request before its arguments", [&] { return addr_->GotoItem(nullptr, 999, nullptr); }, E_POINTER},
      {"ToNext", [&] { return addr_->ToNext(q); }, E_NOTIMPL},
      {"ToPreVious", [&] { return addr_->ToPreVious(q); }, E_NOTIMPL},
      {"Repeat", [&] { return addr_->Repeat(q); }, E_NOTIMPL},
      {"GotoItem 255", [&] { return addr_->GotoItem(q, 255, Bstr(u"M1").Get()); }, E_INVALIDARG},
      {"GotoItem -1", [&] { return addr_->GotoItem(q, -1, Bstr(u"M1").Get()); }, E_INVALIDARG},
      {"GotoItem null item", [&] { return addr_->GotoItem(q, 3, nullptr); }, E_INVALIDARG},
      {"Transfer empty", [&] { return addr_->Transfer(q, Bstr(u"").Get()); }, E_INVALIDARG},
      {"Transfer null", [&] { return addr_->Transfer(q, nullptr); }, E_INVALIDARG},
      {"Record empty", [&] { return addr_->Record(q, nullptr); }, E_INVALIDARG},
      {"PlayPrompt 0~0", [&] { return addr_->PlayPrompt(q, Bstr(u"0~0").Get()); }, E_INVALIDARG},
      {"PlayPrompt separators", [&] { return addr_->PlayPrompt(q, Bstr(u"~*~").Get()); }, E_INVALIDARG},
      {"PlayPrompt empty", [&] { return addr_->PlayPrompt(q, Bstr(u"").Get()); }, E_INVALIDARG},
      {"PromptID 0", [&] { return addr_->put_PromptID(0); }, E_INVALIDARG},
      {"PSTNTimeout 0", [&] { return addr_->put_PSTNTimeout(0); }, E_INVALIDARG},
      {"WebTimeout 0", [&] { return addr_->put_WebTimeout(0); }, E_INVALIDARG},
      {"PushPage empty", [&] { return addr_->put_PushPage(Bstr(u"").Get()); }, E_INVALIDARG},
      {"PushPage null", [&] { return addr_->put_PushPage(nullptr); }, E_INVALIDARG},
  };
  for (const auto& row : rows) EXPECT_EQ(row.call(), row.want) << row.name;
  LONG v = 0;
  addr_->get_PSTNTimeout(&v);
  EXPECT_EQ(v, 7);
  addr_->get_WebTimeout(&v);
  EXPECT_EQ(v, 30);
  addr_->get_PromptID(&v);
  EXPECT_EQ(v, 0);
  // A page of more than 127 characters keeps 127.
  ASSERT_EQ(addr_->put_PushPage(Bstr::FromUtf8(std::string(200, 'p')).Get()), S_OK);
  BSTR page = nullptr;
  ASSERT_EQ(addr_->get_PushPage(&page), S_OK);
  EXPECT_EQ(Bstr::Adopt(page).Utf8(), std::string(127, 'p'));
  // One answer behind them all: it is the only one on the wire.
  ASSERT_EQ(addr_->NoAction(q), S_OK);
  Sent();
  size_t answers = 0;
  // The bool adds 1 for each 1047 command the server ever got, so refusals that sent anything
  // would raise the count.
  for (const SimRecord& c : server_.Commands()) answers += c.code == 1047;
  EXPECT_EQ(answers, 1u);
}

// Requests 10 and 11 share call session 900, so a tag put on one is read from both; 901 is another
// call. A 40-character tag keeps 31, which fills 44 to 74 and leaves byte 75 zero, so the sent
// field reads back as a C string.
TEST_F(Routing, ATagIsSharedByTheCallsRequestsUntilTheCallIsGone) {
  ComPtr<IDDRRequest> first = Request(10, 900);
  ComPtr<IDDRRequest> second = Request(11, 900);
  ComPtr<IDDRRequest> other = Request(12, 901);
  EXPECT_EQ(Tag(second.Get()), "");
  ASSERT_EQ(first->put_Tag(Bstr::FromUtf8(std::string(40, 't')).Get()), S_OK);
  const std::string tag(31, 't');
  EXPECT_EQ(Tag(first.Get()), tag);
  EXPECT_EQ(Tag(second.Get()), tag);
  EXPECT_EQ(Tag(other.Get()), "");
  // A later request of the call answers with the tag.
  ComPtr<IDDRRequest> third = Request(13, 900);
  ASSERT_EQ(addr_->Disconnect(third.Get()), S_OK);
  const SimRecord r = Sent();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.params[0].data.data() + 24 + 44)), tag);
  // A request's own tag wins over the call's.
  ASSERT_EQ(other->put_Tag(nullptr), S_OK);
  ASSERT_EQ(second->put_Tag(Bstr(u"mine").Get()), S_OK);
  EXPECT_EQ(Tag(second.Get()), "mine");
  EXPECT_EQ(Tag(third.Get()), "mine");  // the map took the newer tag

  // A request in the disconnect state drops the call's tag for every request that had none of its
  // own and for later requests of the call.
  ComPtr<IDDRRequest> gone = Request(14, 900, A_DDR_STATE_DISCONNECT);
  A_DDR_STATE state{};
  ASSERT_EQ(gone->get_State(&state), S_OK);
  EXPECT_EQ(state, A_DDR_STATE_DISCONNECT);
  EXPECT_EQ(Tag(gone.Get()), "");
  EXPECT_EQ(Tag(third.Get()), "");
  EXPECT_EQ(Tag(Request(15, 900).Get()), "");
  EXPECT_EQ(Tag(second.Get()), "mine");  // its own tag stays
}

TEST_F(Routing, RequestFieldsComeFromTheRecordAndTheMenuName) {
  ev::DdrRecord r;
  r.version = "4.1";
  r.callSession = 77;
  r.state = A_DDR_STATE_PLAY_OK;
  r.dnis = "8005551212";
  r.ani = "5550100";
  r.formData = "form";
  r.srcUrl = "http://src";
  r.urlHistory = "http://a;http://b";
  r.aaMenuId = "a&3";
  ComPtr<IDDRRequest> q = Request(21, r, "Sales menu");
  ASSERT_TRUE(q);
  LONG v = 0;
  q->get_CallSession(&v);
  EXPECT_EQ(v, 77);
  q->get_SequenceId(&v);
  EXPECT_EQ(v, 21);
  q->get_Location(&v);
  EXPECT_EQ(v, kOwnPad);
  // The menu ID reads as the part of "a&3" after "&".
  EXPECT_EQ(q->get_AAIndex(&v), S_OK);
  EXPECT_EQ(v, 11);
  const struct {
    HRESULT (IDDRRequest::*get)(BSTR*);
    const char* want;
  } texts[] = {{&IDDRRequest::get_Version, "4.1"},       {&IDDRRequest::get_DNISNumber, "8005551212"},
               {&IDDRRequest::get_ANINumber, "5550100"}, {&IDDRRequest::get_FormData, "form"},
               {&IDDRRequest::get_SrcURL, "http://src"}, {&IDDRRequest::get_urlHistory, "http://a;http://b"},
               {&IDDRRequest::get_AAMenuID, "a&3"},      {&IDDRRequest::get_MenuID, "3"},
               {&IDDRRequest::get_AAMenuName, "Sales menu"}};
  for (const auto& t : texts) {
    BSTR b = nullptr;
    ASSERT_EQ((q.Get()->*t.get)(&b), S_OK) << t.want;
    EXPECT_EQ(Bstr::Adopt(b).Utf8(), t.want);
  }
  BSTR field = nullptr;
  EXPECT_EQ(q->get_FormField(Bstr(u"x").Get(), &field), E_NOTIMPL);
}

TEST_F(Routing, NoRequestReachesTheClientOnceTheLastServiceObjectIsGone) {
  // Releases the last routing service object; afterwards a routing event produces no client
  // request.
  addr_.Reset();
  EXPECT_EQ(Session()->LiveDdrObjects(), 0);
  SendAndSettle(5019, kOwnPad, ev::Ddr(30, kOwnPad));
  EXPECT_EQ(sink_.Count(A_DDR_REQUEST), 0u);
}

// keeper had no tag of its own, so reading it needs the session, as do its menu name and digits;
// all three fail once every reference the fixture held is dropped and no session object is left.
TEST_F(Routing, ARequestThatOutlivesItsSessionAnswersEFail) {
  ComPtr<IDDRRequest> first = Request(40, 950);
  ComPtr<IDDRRequest> keeper = Request(41, 950);
  ASSERT_EQ(first->put_Tag(Bstr(u"held").Get()), S_OK);
  sink_.Clear();
  addr_.Reset();
  if (point_) point_->Unadvise(cookie_);
  point_.Reset();
  session_->Dispose();
  session_.Reset();
  access_.Reset();
  ASSERT_EQ(platform::com::LiveObjectCount<CASession>(), 0);
  BSTR text = nullptr;
  EXPECT_EQ(keeper->get_Tag(&text), E_FAIL);
  EXPECT_EQ(keeper->get_AAMenuName(&text), E_FAIL);
  EXPECT_EQ(keeper->get_Digits(&text), E_FAIL);
  // Its own tag needs no session.
  EXPECT_EQ(first->get_Tag(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "held");
  // Setting a tag gives the request its own, which then reads back with no session.
  EXPECT_EQ(keeper->put_Tag(Bstr(u"late").Get()), S_OK);
  EXPECT_EQ(Tag(keeper.Get()), "late");
}

TEST_F(Routing, QueryInterfaceAndBindingByName) {
  ComPtr<IDDRRequest> request = Request(50, 960);
  vxtest::ExpectComObject(addr_.Get(), IID_IADDR, IID_IAAPC);
  vxtest::ExpectComObject(request.Get(), IID_IDDRRequest, IID_IAAPC);

  // A script's way: names to DISPIDs, then Invoke.
  ComPtr<IDispatch> script;
  ASSERT_EQ(addr_->QueryInterface(IID_IDispatch, script.PutVoid()), S_OK);
  platform::com::Variant timeout(static_cast<int32_t>(15));
  // A property put needs exactly one named argument, DISPID_PROPERTYPUT.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{timeout.Ptr(), &named, 1, 1};
  ASSERT_EQ(script->Invoke(vxtest::DispId(script.Get(), u"PSTNTimeout"), IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr,
                           nullptr),
            S_OK);
  platform::com::Variant target(u"5550199");
  platform::com::Variant req(static_cast<IDispatch*>(request.Get()));
  VARIANT args[] = {target.Get(), req.Get()};  // right to left
  DISPPARAMS call{args, nullptr, 2, 0};
  ASSERT_EQ(script->Invoke(vxtest::DispId(script.Get(), u"Transfer"), IID_NULL, 0, DISPATCH_METHOD, &call, nullptr, nullptr, nullptr),
            S_OK);
  const SimRecord r = Sent();
  // The time-out put through Invoke shows at 76, and the tag field is empty since call 960 has no
  // tag.
  EXPECT_EQ(Hex(r.params[0].data.data() + 24, 516), Hex(Image::Common(3, "").Int(76, 15).Text(4, "5550199").b, 516));

  ComPtr<IDispatch> requestScript;
  ASSERT_EQ(request->QueryInterface(IID_IDispatch, requestScript.PutVoid()), S_OK);
  platform::com::Variant result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(requestScript->Invoke(vxtest::DispId(requestScript.Get(), u"RawIVRData"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                                  result.Out(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.Utf8(), "Acct=42&Lang=en");
}

}  // namespace
