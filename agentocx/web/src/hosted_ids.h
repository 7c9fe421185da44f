// Dispatch ids of the hosted agent core control's members and events, as the toolbar calls them
// late-bound.
#pragma once

#include "qxocx.h"

namespace qxweb::tapi {

// Properties: HostGet reads them and HostPut writes them. ConnectACD writes the server, port,
// extension and both local ports before it calls kConnect.
constexpr DISPID kACDServer = 0x40030000;
constexpr DISPID kACDServerPort = 0x40030001;
constexpr DISPID kExtension = 0x40030002;
constexpr DISPID kLineState = 0x40030003;
constexpr DISPID kCallerID = 0x40030004;
constexpr DISPID kCalledID = 0x40030005;
constexpr DISPID kMultimediaMsgContent = 0x40030007;
constexpr DISPID kLocalSipPort = 0x40030029;
constexpr DISPID kLocalRtpPort = 0x4003002A;
// Methods, invoked through HostCall, HostShort or HostText as DISPATCH_METHOD; a failing call
// becomes a HostFailure.
constexpr DISPID kGetIVR2AgentData = 0x60030005;
constexpr DISPID kGetIVRCfgName = 0x60030009;
constexpr DISPID kGetIVRNodeCaption = 0x6003000A;
constexpr DISPID kGetIVRNodeId = 0x6003000B;
constexpr DISPID kStartGetDtmf = 0x60030017;
constexpr DISPID kStopGetDtmf = 0x60030018;
constexpr DISPID kGetDtmf = 0x60030019;
constexpr DISPID kReset = 0x6003001A;
// ConnectACD counts a short result of 1 as connected; any other value is a failed connection.
constexpr DISPID kConnect = 0x6003001B;
constexpr DISPID kHold = 0x6003001F;
constexpr DISPID kUnHold = 0x60030020;
constexpr DISPID kDial = 0x60030021;
constexpr DISPID kGetGroupList = 0x60030022;
constexpr DISPID kGetAgentList = 0x60030023;
constexpr DISPID kAnswer = 0x60030024;
constexpr DISPID kDrop = 0x60030025;
constexpr DISPID kTransfer = 0x60030026;
constexpr DISPID kTransferEnd = 0x60030027;
constexpr DISPID kConference = 0x60030028;
// LineStateChanged invokes this on its own when the one-button conference flag is nonzero.
constexpr DISPID kConferenceEnd = 0x60030029;
// These are written as properties during login rather than called. kAgentState gets 1 at login, 2
// when a ring comes in and 0 at teardown, and HostAgentState reads it back.
constexpr DISPID kAgentName = 0x68030004;
constexpr DISPID kAgentLevel = 0x68030003;
constexpr DISPID kAgentGroup = 0x68030002;
constexpr DISPID kAutoDialServiceMode = 0x68030001;
constexpr DISPID kAgentState = 0x68030000;
constexpr DISPID kGetAppID = 0x6003002E;
constexpr DISPID kSetAppID = 0x6003002F;
// The logins call this before writing the agent properties, with the fixed text "10000" or, in
// LogInWithMultimedia, the caller's type.
constexpr DISPID kSetTaskType = 0x60030030;
constexpr DISPID kGetQueuerNumber = 0x60030032;
constexpr DISPID kGetServerErrorStatus = 0x60030036;
constexpr DISPID kParkCall = 0x6003003A;
constexpr DISPID kUnParkCall = 0x6003003B;
constexpr DISPID kReturnToIVR = 0x6003003C;
constexpr DISPID kSendSMS = 0x6003003D;
constexpr DISPID kAddConfMember = 0x6003003E;
constexpr DISPID kGetLastErrorInfo = 0x6003003F;
constexpr DISPID kRemoveConfMember = 0x60030040;
constexpr DISPID kLinkOriginMember = 0x60030041;
constexpr DISPID kSetRecAgentMode = 0x6003005A;
constexpr DISPID kOpenDebug = 0x60030094;
constexpr DISPID kCloseDebug = 0x60030095;

// Events of the hosted control.
namespace ev = qxocx::event;

}  // namespace qxweb::tapi
