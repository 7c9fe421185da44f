/*
 * Holds the library's message table and its per-class conventions, and the error reporting and
 * logging built on them. StringTableText looks up a message by id, and ReportError turns it into
 * COM error information whose source is "VexaComLib.<class>.1". Each class's Conventions object
 * finds its row in kClasses by name: Construct creates the free-threaded marshaler when the row
 * asks for it and logs the construct line, and Release drops the marshaler and logs the release
 * line. A name missing from the table gets neither a marshaler nor any log line.
 */
#include "com_object.h"

#include <cstring>

#include "platform/win/codepage.h"

namespace vexacom {
namespace {

// One message of the string table: its id and its text.
struct TableText {
  int id;
  const char* text;
};
// Searched linearly by id; an id missing from the table gives a null text, which ReportError turns
// into an empty message.
constexpr TableText kStringTable[] = {
    {100, "VexaComLib"},
    {109, "AMontorEntries Class"},
    {111, "AMonitorEntries Class"},
    {112, "Access object has been connected to ZidoVizu"},
    {113, "Failed to initialize WinSock. Please check your network configuration"},
    {114, "Ping ZidoVizu timeout. Please verify whether the server is running"},
    {115, "Please release all session objects before disconnect"},
    {116, "Access has not been connected to ZidoVizu"},
    {117, "Not find an active call"},
    {118, "Failed send VexaLink+ command to ZidoVizu"},
    {119, "Invalid state for performing the operation"},
    {120, "Wait for ZidoVizu response timeout"},
    {121, "Failed to obtain valid data from VexaLink response packet"},
    {122, "Can not find specific object according input parameters"},
    {123, "No privileage to perform operations"},
    {124, "Internal error"},
    {125, "Invalid APC event type\n"},
    {127, "Failed to connect server"},
};

// The marshaler and error-information lists of the classes, and the logging list. A class that
// logs names its implementation class in the lines; CADDR's lines have no "object".
#define FTM_SEI(n) \
  { #n, true, true, nullptr, nullptr }
// Each macro gives the row's name, the marshaler flag, the error-information flag, and the
// construct and release log formats, which are null here.
#define FTM_ONLY(n) \
  { #n, true, false, nullptr, nullptr }
#define SEI_ONLY(n) \
  { #n, false, true, nullptr, nullptr }
#define NEITHER(n) \
  { #n, false, false, nullptr, nullptr }
// FTM_SEI_LOG(AAccess), for example, gives {"AAccess", true, true, "Construct CAAccess object
// 0X%0lX", "Release CAAccess object 0X%0lX"}.
#define FTM_SEI_LOG(n) \
  { #n, true, true, "Construct C" #n " object 0X%0lX", "Release C" #n " object 0X%0lX" }
#define FTM_ONLY_LOG(n) \
  { #n, true, false, "Construct C" #n " object 0X%0lX", "Release C" #n " object 0X%0lX" }
#define SEI_ONLY_LOG(n) \
  { #n, false, true, "Construct C" #n " object 0X%0lX", "Release C" #n " object 0X%0lX" }
// Looked up by exact name with the first match winning, so each name must appear only once; rows
// written out in full carry log texts the macros cannot produce, such as ASession with no release
// line.
constexpr ClassConventions kClasses[] = {
    // Free-threaded marshaler and ISupportErrorInfo.
    FTM_SEI_LOG(AAccess),
    {"ASession", true, true, "Construct CASession object 0X%0lX", nullptr},
    FTM_SEI(ALine),
    FTM_SEI_LOG(ACall),
    FTM_SEI_LOG(ACollection),
    FTM_SEI_LOG(ACallControl),
    {"ADDR", true, true, "Construct CADDR 0X%0lX", "Release CADDR 0X%0lX"},
    FTM_SEI(DDRRequest),
    FTM_SEI_LOG(ARTMEntries),
    FTM_SEI_LOG(AMonitorEntries),
    FTM_SEI_LOG(AExtraCallInfo),
    FTM_SEI(ACallInfo),
    FTM_SEI(VMManager),
    FTM_SEI(AAPC),
    FTM_SEI(AAPCDigit),
    FTM_SEI(AAPCCmdResult),
    FTM_SEI(AAPCState),
    FTM_SEI(AAPCCallPropt),
    FTM_SEI_LOG(ASysConfig),
    FTM_SEI_LOG(ASysNumberPlan),
    FTM_SEI_LOG(ASysOperator),
    FTM_SEI_LOG(ASysAAMenuName),
    FTM_SEI_LOG(ASysDialMethod),
    FTM_SEI_LOG(ASysSpeedDial),
    FTM_SEI_LOG(ASysSQLServer),
    FTM_SEI_LOG(ASysConfigEvent),
    FTM_SEI_LOG(AExtConfig),
    FTM_SEI_LOG(AExtPswd),
    FTM_SEI_LOG(AExtBusyHandling),
    FTM_SEI_LOG(AExtRNAHandling),
    FTM_SEI_LOG(AExtNumOfRings),
    FTM_SEI_LOG(AExtMsgNotif),
    FTM_SEI_LOG(AExtSpeedDial),
    FTM_SEI_LOG(ASchedule),
    FTM_SEI_LOG(AONATarget),
    FTM_SEI_LOG(AExtONA),
    FTM_SEI_LOG(AExtFeature),
    FTM_SEI_LOG(AExtCallRestrict),
    FTM_SEI_LOG(AExtConfigEvent),
    FTM_SEI(LineEvent),
    FTM_SEI(CallEvent),
    FTM_SEI(ToneEvent),
    FTM_SEI(ParkEvent),
    FTM_SEI(OCExProcEvent),
    FTM_SEI(ATrunkDigitEvent),
    FTM_SEI(FaxEvent),
    FTM_SEI_LOG(AAgentLogStateEvent),
    {"SysRTMEvent", true, true, "Construct CSysRTMEvent object 0X%0lX", "Release CSysRTMEvent object 0X%0lX"},
    {"WGRTMEvent", true, true, "Construct CWGRTMEvent object 0X%0lX", "Release CWGRTMEvent object 0X%0lX"},
    {"WGQueueRTMEvent", true, true, "Construct CWGQueueRTMEvent object 0X%0lX",
     "Release CWGQueueRTMEvent object 0X%0lX"},
    {"AgentRTMEvent", true, true, "Construct CAgentRTMEvent object 0X%0lX",
     "Release CAgentRTMEvent object 0X%0lX"},
    // Free-threaded marshaler without ISupportErrorInfo.
    FTM_ONLY(VMEvent),
    FTM_ONLY(VMCmdResult),
    FTM_ONLY_LOG(AVMMonitorWGList),
    // ISupportErrorInfo without the marshaler.
    SEI_ONLY(AAgentInfo),
    SEI_ONLY(AAgentState),
    SEI_ONLY(WGMemberInfo),
    SEI_ONLY(EnumWGMemberInfo),
    SEI_ONLY(AExtPersonal),
    SEI_ONLY(ASysACC),
    SEI_ONLY(ASysReasonCodeTable),
    SEI_ONLY(ADistributeList),
    SEI_ONLY(ADistributeListEntry),
    SEI_ONLY(VMInfo),
    SEI_ONLY(EnumVMMember),
    SEI_ONLY(ATrunkRingEvent),
    // Neither.
    NEITHER(AExtOutBound),
    NEITHER(AExtIPPhone),
    NEITHER(AExtCID),
    NEITHER(ASysOverheadPaging),
    NEITHER(ASysLinePark),
    NEITHER(AActivityTable),
    NEITHER(QueueManager),
    NEITHER(QueueEvent),
    NEITHER(RemoteExt),
    NEITHER(AMWIInfo),
    NEITHER(ANeedAccEvent),
    NEITHER(ARemoteExtEvent),
    NEITHER(APort),
    NEITHER(EnumPort),
    NEITHER(ACallRecordEvent),
    NEITHER(ACallForwardRingEvent),
    NEITHER(AsyncCmdResultEvent),
    NEITHER(WGDirRTMEvent),
    NEITHER(WGCumRTMEvent),
    NEITHER(AgentDirRTMEvent),
    NEITHER(AgentCumRTMEvent),
    NEITHER(AgentWGCumRTMEvent),
    NEITHER(WGQueueRTMDirEvent),
    NEITHER(MMCEvent),
    NEITHER(PushURL),
    NEITHER(ConnectOK),
    NEITHER(ConfigServiceEvent),
    NEITHER(ConfEvent),
};
#undef FTM_SEI
#undef FTM_ONLY
#undef SEI_ONLY
#undef NEITHER
#undef FTM_SEI_LOG
#undef FTM_ONLY_LOG
#undef SEI_ONLY_LOG

}  // namespace

// Linear search of the message table, returning null for an unknown id.
const char* StringTableText(int id) {
  for (const TableText& t : kStringTable)
    if (t.id == id) return t.text;
  return nullptr;
}

std::u16string ErrorSource(std::string_view className) {
  // Gives, for example, "VexaComLib.AAccess.1", the same form as the ProgID and version written at
  // registration.
  return platform::win::Utf8ToUtf16("VexaComLib." + std::string(className) + ".1");
}

HRESULT ReportError(std::string_view className, REFIID iid, int textId, HRESULT hr) {
  const char* text = StringTableText(textId);
  // An hr of 0 becomes 0x80040000 plus the text id: text 116 gives 0x80040074.
  if (hr == 0) hr = static_cast<HRESULT>(0x80040000u + static_cast<uint32_t>(textId));
  // A missing text is reported as an empty string, and the HRESULT is still returned to the
  // caller.
  return ReportErrorText(className, iid, text ? text : "", hr);
}

HRESULT ReportErrorText(std::string_view className, REFIID iid, std::string_view text, HRESULT hr) {
  return platform::com::ReportError(iid, ErrorSource(className), platform::win::AnsiToUtf16(text), hr);
}

void LogException(const char* implClass, const char* method) {
  // Writes one line such as "Exception in CACollection::FinalRelease()" to the exception trace.
  VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in %s::%s()", implClass, method);
}

// A null result makes the Conventions object for that name do nothing beyond Release's marshaler
// reset.
const ClassConventions* ConventionsOf(std::string_view className) {
  for (const ClassConventions& c : kClasses)
    if (className == c.name) return &c;
  return nullptr;
}

const ClassConventions* AllConventions(size_t* count) {
  *count = sizeof kClasses / sizeof kClasses[0];
  return kClasses;
}

Conventions::Conventions(std::string_view className) : c_(ConventionsOf(className)) {}

HRESULT Conventions::Construct(IUnknown* self, const void* address) {
  // A failure to create the marshaler is returned at once, before the construct line is logged.
  if (c_ && c_->marshaler) {
    const HRESULT hr = marshaler_.Create(self);
    if (FAILED(hr)) return hr;
  }
  if (c_ && c_->construct)
    VXTRACE(TRACE_GENERAL, kComTraceModule, c_->construct,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return S_OK;
}

void Conventions::Release(const void* address) {
  // The marshaler is reset even for rows that never created one, then the release line is logged
  // if the row has one.
  marshaler_.Reset();
  if (c_ && c_->release)
    VXTRACE(TRACE_GENERAL, kComTraceModule, c_->release,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

}  // namespace vexacom
