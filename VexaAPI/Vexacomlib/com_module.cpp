/*
 * Describes the creatable classes of the library and their registration. CreatableClasses lists
 * each class's name, CLSID, script id and full-script flag, and ComModule pairs the same CLSIDs,
 * in the same order, with their creators and the attach and detach hooks. ClassScriptOf turns one
 * table entry into a class registration script; RegisterComModule runs the scripts for every class
 * and then registers the type library, and UnregisterComModule removes them again.
 */
#include "com_module.h"

#include "access.h"
#include "config/ext_config.h"
#include "objects/info_objects.h"
#include "objects/line_objects.h"
#include "objects/queue_objects.h"
#include "platform/com/typeinfo.h"
#include "rtm/rtm_entries.h"
#include "session/async_processor.h"
#include "trace.h"
#include "voicemail/vm_distribute_list.h"
#include "voicemail/vm_info.h"
#include "voicemail/vm_monitor_wg_list.h"

namespace vexacom {
namespace {

// Installs the configuration and queue objects before the trace starts; a TraceStartUp result of 0
// makes the attach fail.
bool Attach() {
  InstallConfigurationObjects();
  InstallQueueObjects();
  return TraceStartUp() != 0;
}
void Detach() { TraceShutDown(); }

}  // namespace

const std::vector<CreatableClass>& CreatableClasses() {
  // Only AMonitorEntries, AONATarget and ASchedule have fullScript false, so their scripts get no
  // CurVer, Programmable or TypeLib keys.
  static const std::vector<CreatableClass> classes = {
      {"AAccess", &CLSID_AAccess, 101, true},
      {"ARTMEntries", &CLSID_ARTMEntries, 203, true},
      {"AMonitorEntries", &CLSID_AMonitorEntries, 112, false},
      {"AONATarget", &CLSID_AONATarget, 212, false},
      {"ASchedule", &CLSID_ASchedule, 210, false},
      {"ADistributeListEntry", &CLSID_ADistributeListEntry, 153, true},
      {"VMEvent", &CLSID_VMEvent, 177, true},
      {"VMCmdResult", &CLSID_VMCmdResult, 178, true},
      {"ARemoteExtEvent", &CLSID_ARemoteExtEvent, 180, true},
      {"AsyncCmdResultEvent", &CLSID_AsyncCmdResultEvent, 181, true},
      {"ACallForwardRingEvent", &CLSID_ACallForwardRingEvent, 182, true},
      {"ANeedAccEvent", &CLSID_ANeedAccEvent, 183, true},
      {"AVMMonitorWGList", &CLSID_AVMMonitorWGList, 184, true},
  };
  return classes;
}

platform::com::ServerModule& ComModule() {
  // The creators of the classes, in the order of the class table; each is filled in when its
  // object is built.
  static platform::com::ServerModule module(
      {
          {&CLSID_AAccess, &platform::com::Creator<CAAccess>},
          {&CLSID_ARTMEntries, &platform::com::Creator<CARTMEntries>},
          {&CLSID_AMonitorEntries, &platform::com::Creator<CAMonitorEntries>},
          {&CLSID_AONATarget, &platform::com::Creator<CAONATarget>},
          {&CLSID_ASchedule, &platform::com::Creator<CASchedule>},
          {&CLSID_ADistributeListEntry, &platform::com::Creator<CADistributeListEntry>},
          {&CLSID_VMEvent, &platform::com::Creator<CVMEvent>},
          {&CLSID_VMCmdResult, &platform::com::Creator<CVMCmdResult>},
          {&CLSID_ARemoteExtEvent, &platform::com::Creator<CARemoteExtEvent>},
          {&CLSID_AsyncCmdResultEvent, &platform::com::Creator<CAsyncCmdResultEvent>},
          {&CLSID_ACallForwardRingEvent, &platform::com::Creator<CACallForwardRingEvent>},
          {&CLSID_ANeedAccEvent, &platform::com::Creator<CANeedAccEvent>},
          {&CLSID_AVMMonitorWGList, &platform::com::Creator<CAVMMonitorWGList>},
      },
      &Attach, &Detach);
  return module;
}

// Gives, for example for "AAccess", the ProgID "VexaComLib.AAccess", version 1, the description
// "AAccess Class" and the threading model "Both"; scriptId is not used here.
platform::com::RegScript ClassScriptOf(const CreatableClass& c) {
  platform::com::ClassRegistration r;
  r.clsid = *c.clsid;
  r.progId = std::string("VexaComLib.") + c.name;
  r.version = 1;
  r.description = std::string(c.name) + " Class";
  r.threadingModel = "Both";
  r.curVer = c.fullScript;
  r.programmable = c.fullScript;
  // Only full-script classes name the type library.
  if (c.fullScript) r.typeLib = LIBID_VexaComLib;
  return platform::com::ClassScript(r);
}

HRESULT RegisterComModule(const std::string& modulePath) {
  const platform::com::RegVariables vars = {{"MODULE", modulePath}};
  for (const CreatableClass& c : CreatableClasses()) {
    const HRESULT hr = platform::com::RunRegScript(ClassScriptOf(c), true, vars);
    // The first failing script ends registration, so classes later in the table and the type
    // library are left unregistered.
    if (FAILED(hr)) return hr;
  }
  return platform::com::RegisterModuleTypeLib(modulePath);
}

HRESULT UnregisterComModule(const std::string& modulePath) {
  const platform::com::RegVariables vars = {{"MODULE", modulePath}};
  // Script results are ignored, so one class that fails does not stop the others from being
  // removed.
  for (const CreatableClass& c : CreatableClasses())
    platform::com::RunRegScript(ClassScriptOf(c), false, vars);
  // Removes version 5.1 of the type library, the same numbers get_MajorVer and get_MinorVer
  // report.
  UnRegisterTypeLib(LIBID_VexaComLib, 5, 1, 0, SYS_LINUX64);
  return S_OK;
}

}  // namespace vexacom
