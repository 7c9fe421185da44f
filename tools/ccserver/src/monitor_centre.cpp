/*
 * Keeps a model of channels, extensions and queues under one mutex and answers the monitor login
 * from it. The Put methods append to the model, and PutDemoModel fills it with a small fixed set.
 * Install registers Login as the login handler and gives each monitor command a handler returning
 * false, so those commands get no reply. Login builds the whole snapshot into one reply, unless
 * the version check, a pending update or the extension check ends it early with a Result text.
 */
#include "monitor_centre.h"

#include "platform/win/codepage.h"

namespace ccserver {

namespace {

// Turns UTF-8 source literals into the ANSI code page, the encoding the wire carries.
std::string Gbk(const char* utf8) { return platform::win::Utf8ToAnsi(utf8); }
// The caller passes the name with its opening bracket, e.g. At("ExtCode[", 2) gives "ExtCode[2]".
std::string At(const char* name, size_t i) { return std::string(name) + std::to_string(i) + "]"; }

// Each of these gets a handler that returns false, so the server sends no Return for it.
const char* const kCommands[] = {"Ext_PickUp", "Ext_Monitor", "Ext_ForceInsert", "Ext_DisConnect",
                                 "Ext_DisConnectChannel"};

}  // namespace

void MonitorCentre::PutChannel(Channel c) {
  std::lock_guard<std::mutex> g(mu_);
  channels_.push_back(std::move(c));
}

void MonitorCentre::PutExtension(Extension e) {
  std::lock_guard<std::mutex> g(mu_);
  exts_.push_back(std::move(e));
}

void MonitorCentre::PutQueue(Queue q) {
  std::lock_guard<std::mutex> g(mu_);
  queues_.push_back(std::move(q));
}

void MonitorCentre::PutDemoModel() {
  // Fields are No, Type, Image, then the six cells; e.g. channel 12 is Type 2 (an extension
  // channel) with Image 2.
  PutChannel({1, 1, 1, {Gbk("空闲"), Gbk("外线"), "", "", "", Gbk("空闲")}});
  PutChannel({2, 1, 2, {Gbk("通话"), Gbk("外线"), "13900000001", "", "8002", Gbk("通话")}});
  PutChannel({11, 2, 1, {Gbk("空闲"), Gbk("分机"), "8001", Gbk("张三"), "", Gbk("空闲")}});
  PutChannel({12, 2, 2, {Gbk("通话"), Gbk("分机"), "8002", Gbk("李四"), "13900000001", Gbk("通话")}});
  PutChannel({13, 2, 1, {Gbk("监听"), Gbk("分机"), "8003", Gbk("王五"), "8002", Gbk("监听")}});
  // Fields are Code, Name, Password, Type, State, Dnd, DndStatu; every password is empty, so any
  // password is accepted, and only 8001 has Type 1.
  PutExtension({"8001", Gbk("张三"), "", 1, 0, 0, ""});
  PutExtension({"8002", Gbk("李四"), "", 0, 5, 0, ""});
  PutExtension({"8003", Gbk("王五"), "", 0, 1, 0, ""});
  // Queue 100 has one call-in on channel "2" and two member extensions.
  PutQueue({"100", Gbk("销售"), {"2"}, {{"8001", Gbk("张三")}, {"8002", Gbk("李四")}}});
}

void MonitorCentre::SetBadChannelCount(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  badCount_ = text;
}

void MonitorCentre::SetUpdate(const std::string& result, const std::string& fileName, const std::string& dataBase64) {
  std::lock_guard<std::mutex> g(mu_);
  updateResult_ = result;
  updateName_ = fileName;
  updateData_ = dataBase64;
}

void MonitorCentre::Install(Server& server) {
  // Returning true makes the server send Login's reply every time, refusals included.
  server.SetHandler("MonitorConnectServer", [this](const Message& req, Message& reply) {
    Login(req, reply);
    return true;
  });
  for (const char* name : kCommands) server.SetHandler(name, [](const Message&, Message&) { return false; });
}

void MonitorCentre::Login(const Message& req, Message& reply) {
  // The lock covers the whole build, so a snapshot never mixes states from concurrent Put or Set
  // calls.
  std::lock_guard<std::mutex> g(mu_);
  reply.SetValue("MessageName", "MonitorConnectServerReturn");
  // Anything but exactly "2.0" is refused, before the update check is even reached.
  if (req.GetValue("Version") != "2.0") {
    reply.SetValue("Result", Gbk("版本不符"));
    return;
  }
  // A set update refuses every login that passes the version check, whatever its extension.
  if (!updateResult_.empty()) {
    reply.SetValue("Result", updateResult_);
    reply.SetValue("Data", updateData_);
    reply.SetValue("FileName", updateName_);
    return;
  }
  const std::string code = req.GetValue("ExtCode");
  const Extension* own = nullptr;
  // There is no break, so with duplicate codes the last matching extension wins.
  for (const Extension& e : exts_)
    if (e.Code == code) own = &e;
  // An unknown code and a wrong password get the same Result text; an empty stored password admits
  // any ExtPassWD.
  if (own == nullptr || (!own->Password.empty() && own->Password != req.GetValue("ExtPassWD"))) {
    reply.SetValue("Result", Gbk("分机或密码错误"));
    return;
  }
  reply.SetValue("Result", "");
  reply.SetValue("ExtCode", own->Code);
  reply.SetValue("ExtType", std::to_string(own->Type));
  // Only this count is replaced: the channel rows below still follow the real size, so a bad text
  // with 5 channels still sends rows 0 to 4.
  reply.SetValue("ChannelCount", badCount_.empty() ? std::to_string(channels_.size()) : badCount_);
  reply.SetValue("ExtCount", std::to_string(exts_.size()));
  reply.SetValue("QueueCount", std::to_string(queues_.size()));
  static const char* const kCells[] = {"Channel_ChannelInfo[", "Channel_Role[", "Channel_Tel[",
                                       "Channel_Name[",        "Channel_OtherCode[", "Channel_WorkState["};
  for (size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    reply.SetValue(At("Channel_ChannelNo[", i), std::to_string(c.No));
    reply.SetValue(At("Channel_ImageIndex[", i), std::to_string(c.Image));
    reply.SetValue(At("Channel_ChannelType[", i), std::to_string(c.Type));
    // Cells go out in kCells order, so Cells[k] must match the k-th prefix.
    for (size_t k = 0; k < 6; ++k) reply.SetValue(At(kCells[k], i), c.Cells[k]);
  }
  // The extensions' passwords are never part of the snapshot.
  for (size_t i = 0; i < exts_.size(); ++i) {
    const Extension& e = exts_[i];
    reply.SetValue(At("ExtCode[", i), e.Code);
    reply.SetValue(At("ExtName[", i), e.Name);
    reply.SetValue(At("ExtDNDStatu[", i), e.DndStatu);
    reply.SetValue(At("ExtDND[", i), std::to_string(e.Dnd));
    reply.SetValue(At("ExtState[", i), std::to_string(e.State));
  }
  for (size_t i = 0; i < queues_.size(); ++i) {
    const Queue& q = queues_[i];
    // Queue sub-fields nest under the queue's indexed code; e.g. queue 0's first member code is
    // "QueueCode[0].ExtCode[0]".
    const std::string base = At("QueueCode[", i);
    reply.SetValue(base, q.Code);
    reply.SetValue(At("QueueName[", i), q.Name);
    reply.SetValue(base + ".CallInCount", std::to_string(q.CallIns.size()));
    for (size_t j = 0; j < q.CallIns.size(); ++j) reply.SetValue(base + At(".CallInChNo[", j), q.CallIns[j]);
    reply.SetValue(base + ".ExtensionCount", std::to_string(q.Exts.size()));
    for (size_t j = 0; j < q.Exts.size(); ++j) {
      reply.SetValue(base + At(".ExtCode[", j), q.Exts[j].first);
      reply.SetValue(base + At(".ExtName[", j), q.Exts[j].second);
    }
  }
}

}  // namespace ccserver
