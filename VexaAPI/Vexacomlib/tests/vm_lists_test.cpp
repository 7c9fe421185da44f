// The workgroup watch list and the distribution lists: members and their limits, the headers a
// list answers without asking, and the commands it asks of its session.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "com_module.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "voicemail/vm_distribute_list.h"
#include "voicemail/vm_monitor_wg_list.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// Creates one object of T. A failed creation is only an EXPECT, so the test goes on and the
// returned pointer may then be empty.
template <class T>
ComPtr<ComObject<T>> Make() {
  ComPtr<ComObject<T>> object;
  EXPECT_EQ(platform::com::CreateObject(&object), S_OK);
  return object;
}

// Turns a BSTR that a getter returned into a UTF-8 string through Bstr::Adopt, so the caller keeps
// nothing to free.
std::string Text(BSTR b) { return Bstr::Adopt(b).Utf8(); }

// AddEntry ignores a pad already in the list, so adding 7, 7 and 3 leaves two entries in insertion
// order, with 3 at index 1. Indexes outside 0 to count-1 give E_INVALIDARG, and so does a null
// out-pointer. Removing a pad that is absent still returns S_OK.
TEST(VMMonitorWGList, MembersWithoutDuplicates) {
  auto list = Make<CAVMMonitorWGList>();
  LONG count = -1, pad = 0;
  EXPECT_EQ(list->get_Count(nullptr), E_POINTER);
  EXPECT_EQ(list->AddEntry(7), S_OK);
  EXPECT_EQ(list->AddEntry(7), S_OK);
  EXPECT_EQ(list->AddEntry(3), S_OK);
  EXPECT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(list->GetEntry(1, &pad), S_OK);
  EXPECT_EQ(pad, 3);
  for (LONG bad : {2, -1}) EXPECT_EQ(list->GetEntry(bad, &pad), E_INVALIDARG);
  EXPECT_EQ(list->GetEntry(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(list->RemoveEntry(99), S_OK);
  EXPECT_EQ(list->RemoveEntry(7), S_OK);
  // Pads exposes the stored pads, so the order after a removal can be checked directly.
  EXPECT_EQ(list->Pads(), (std::vector<LONG>{3}));
  EXPECT_EQ(list->Clear(), S_OK);
  EXPECT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // Clients create it by its class.
  for (const CLSID* clsid : {&CLSID_AVMMonitorWGList, &CLSID_ADistributeListEntry}) {
    ComPtr<IClassFactory> factory;
    // For each of the two CLSIDs, the module's class factory must produce an object that answers
    // IDispatch.
    ASSERT_EQ(ComModule().GetClassObject(*clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IDispatch> created;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, created.PutVoid()), S_OK);
  }
}

// A new entry has type 0. The rows are what storing the type in one signed byte would give: 2
// stays 2, 255 reads back as -1, and 260 keeps only its low byte, 4.
TEST(DistributeListEntry, MembersTypesAndLimits) {
  auto e = Make<CADistributeListEntry>();
  LONG count = -1;
  A_DISTRIBUTE_NUMBER_TYPE type{};
  EXPECT_EQ(e->get_Type(&type), S_OK);
  EXPECT_EQ(type, 0);
  const struct {
    LONG put;
    LONG get;
  } types[] = {{260, 4}, {255, -1}, {2, 2}};
  for (const auto& t : types) {
    e->put_Type(static_cast<A_DISTRIBUTE_NUMBER_TYPE>(t.put));
    e->get_Type(&type);
    EXPECT_EQ(type, t.get) << t.put;
  }
  // The number is cut to its first 15 characters and the name to 31, as the reads below show. A
  // null number reads back as empty text.
  e->put_Number(Bstr::FromUtf8("12345678901234567890").Get());
  e->put_Name(Bstr::FromUtf8(std::string(40, 'n')).Get());
  BSTR text = nullptr;
  e->get_Number(&text);
  EXPECT_EQ(Text(text), "123456789012345");
  e->get_Name(&text);
  EXPECT_EQ(Text(text), std::string(31, 'n'));
  e->put_Number(nullptr);
  e->get_Number(&text);
  EXPECT_EQ(Text(text), "");

  // Add keeps duplicates, so the same extension added twice counts twice. A member number is cut
  // to 15 characters, like the entry's own number.
  EXPECT_EQ(e->Add(A_DISTRIBUTE_NUMBER_EXTENSION, Bstr::FromUtf8("Ab1").Get()), S_OK);
  EXPECT_EQ(e->Add(A_DISTRIBUTE_NUMBER_EXTENSION, Bstr::FromUtf8("Ab1").Get()), S_OK);
  EXPECT_EQ(e->Add(A_DISTRIBUTE_NUMBER_WORKGROUP, Bstr::FromUtf8("12345678901234567890").Get()), S_OK);
  e->get_Count(&count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(e->get_MemberNumber(2, &text), S_OK);
  EXPECT_EQ(Text(text), "123456789012345");
  EXPECT_EQ(e->get_MemberType(2, &type), S_OK);
  EXPECT_EQ(type, A_DISTRIBUTE_NUMBER_WORKGROUP);
  // Member indexes run from 0 to count-1, so 3 and -1 are refused for three members.
  EXPECT_EQ(e->get_MemberType(3, &type), E_INVALIDARG);
  EXPECT_EQ(e->get_MemberNumber(-1, &text), E_INVALIDARG);
  EXPECT_EQ(e->Remove(Bstr::FromUtf8("ab1").Get()), E_INVALIDARG);  // case counts
  // One Remove takes out a single match: the two "Ab1" members become one, and the count goes from
  // 3 to 2.
  EXPECT_EQ(e->Remove(Bstr::FromUtf8("Ab1").Get()), S_OK);
  e->get_Count(&count);
  EXPECT_EQ(count, 2);
  // An empty number removed both remaining members, "Ab1" and the workgroup number, so the count
  // drops from 2 to 0.
  EXPECT_EQ(e->Remove(Bstr::FromUtf8("").Get()), S_OK);
  e->get_Count(&count);
  EXPECT_EQ(count, 0);

  // The command layer's form: members taken in order, texts bounded.
  DistributionMember members[2] = {{3, "201"}, {4, "9"}};
  std::memset(members[1].number, 'x', sizeof members[1].number);  // no NUL in the record
  // SetEntry takes the record form: type, number, member count, name and the member array, read in
  // order. The 'x' field has no NUL, yet it reads back as exactly 15 characters, so each member
  // number is read only within its bound.
  e->SetEntry(1, "77", 2, "team", members);
  DistributionListEntry read;
  // ReadDistributionEntry copies the COM entry back into a plain DistributionListEntry record.
  ASSERT_EQ(ReadDistributionEntry(e.Get(), &read), S_OK);
  EXPECT_EQ(read.type, 1);
  EXPECT_EQ(read.number, "77");
  ASSERT_EQ(read.members.size(), 2u);
  EXPECT_STREQ(read.members[0].number, "201");
  EXPECT_EQ(std::string(read.members[1].number), std::string(15, 'x'));
}

// Records the commands a list asks of its session and answers with a fixed entry.
class FakeCommands : public DistributionListCommands {
 public:
  // Logs each lookup as "type/number/name" and hands back the fixed answer with the asked name put
  // in. It reports found every time.
  HRESULT GetListEntry(int32_t type, const char* number, const char* name, DistributionListEntry* entry,
                       bool* found) override {
    asked.push_back(std::to_string(type) + "/" + number + "/" + name);
    *entry = answer;
    entry->name = name;
    *found = true;
    return S_OK;
  }
  // Logs each write as "set type/number/member count"; the entry itself is not kept.
  HRESULT SetList(int32_t type, const char* number, const DistributionListEntry* entry) override {
    asked.push_back("set " + std::to_string(type) + "/" + number + "/" + std::to_string(entry->members.size()));
    return S_OK;
  }
  std::vector<std::string> asked;
  // Type 1, number "7", an empty name that GetListEntry fills from the request, and two members.
  DistributionListEntry answer{1, "7", "", {{3, "201"}, {5, "5551234"}}};
};

TEST(DistributeList, HeadersEntriesAndPersonalLists) {
  auto owned = std::make_unique<FakeCommands>();
  // The reference is taken before SetSession takes ownership, so the test can still read what the
  // list asked of its session.
  FakeCommands& commands = *owned;
  auto list = Make<CADistributeList>();
  list->SetSession(std::move(owned), nullptr);
  // Each header is 38 bytes. The type is at byte 0, the number field covers bytes 1 to 5 (so
  // "12345" fills it with no NUL), and the name starts at byte 6. The third header has type 9 and
  // empty texts.
  uint8_t headers[3][38] = {};
  headers[0][0] = 1;
  std::memcpy(headers[0] + 1, "7", 2);
  std::memcpy(headers[0] + 6, "team", 5);
  headers[1][0] = 2;
  std::memcpy(headers[1] + 1, "12345", 5);  // no NUL within the field
  std::memcpy(headers[1] + 6, "mine", 5);
  headers[2][0] = 9;
  // AddEntries reads the given number of headers from one contiguous buffer.
  list->AddEntries(3, &headers[0][0]);
  LONG count = 0;
  list->get_Count(&count);
  EXPECT_EQ(count, 3);

  // The header of a personal list: number and name, no members, nothing asked.
  ComPtr<IDispatch> header;
  // GetEntryHeader builds the entry from the stored header alone. It asks the session nothing, so
  // the entry has no members.
  ASSERT_EQ(list->GetEntryHeader(1, header.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IADistributeListEntry> headerEntry;
  ASSERT_EQ(header->QueryInterface(IID_IADistributeListEntry, headerEntry.PutVoid()), S_OK);
  LONG members = -1;
  BSTR text = nullptr;
  headerEntry->get_Count(&members);
  EXPECT_EQ(members, 0);
  headerEntry->get_Number(&text);
  EXPECT_EQ(Text(text), "12345");
  headerEntry->get_Name(&text);
  EXPECT_EQ(Text(text), "mine");
  EXPECT_TRUE(commands.asked.empty());

  ComPtr<IADistributeListEntry> entry;
  // For the type 1 header, GetEntry asks the session by type, number and name, and the entry it
  // returns carries the session's two members.
  ASSERT_EQ(list->GetEntry(0, entry.ReleaseAndGetAddressOf()), S_OK);
  entry->get_Count(&members);
  EXPECT_EQ(members, 2);
  entry->get_Name(&text);
  EXPECT_EQ(Text(text), "team");
  EXPECT_EQ(commands.asked, (std::vector<std::string>{"1/7/team"}));

  // Other list types give nothing; indexes outside the list are refused.
  ComPtr<IADistributeListEntry> none;
  // Index 2 holds type 9, for which GetEntry returns S_OK with a null entry rather than an error.
  EXPECT_EQ(list->GetEntry(2, none.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(none.Get(), nullptr);
  for (LONG bad : {3, -1}) {
    EXPECT_EQ(list->GetEntry(bad, none.ReleaseAndGetAddressOf()), E_INVALIDARG);
    EXPECT_EQ(list->GetEntryHeader(bad, header.ReleaseAndGetAddressOf()), E_INVALIDARG);
  }
  // GetEntryEx asks by type and number with an empty name. The personal type is logged as 2.
  ASSERT_EQ(list->GetEntryEx(A_DISTRIBUTE_NUMBER_PERSONAL, Bstr::FromUtf8("8").Get(), entry.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(commands.asked.back(), "2/8/");

  // Only personal lists are written back.
  commands.asked.clear();
  auto mine = Make<CADistributeListEntry>();
  mine->put_Type(A_DISTRIBUTE_NUMBER_SYSTEM);
  // SetPersonalEntry refuses a non-personal entry and a null entry before asking the session
  // anything. A personal entry goes through SetList with its member count, 1 here.
  EXPECT_EQ(list->SetPersonalEntry(mine.Get()), E_INVALIDARG);
  EXPECT_EQ(list->SetPersonalEntry(nullptr), E_INVALIDARG);
  EXPECT_TRUE(commands.asked.empty());
  mine->put_Type(A_DISTRIBUTE_NUMBER_PERSONAL);
  mine->put_Number(Bstr::FromUtf8("12").Get());
  mine->Add(A_DISTRIBUTE_NUMBER_EXTENSION, Bstr::FromUtf8("201").Get());
  EXPECT_EQ(list->SetPersonalEntry(mine.Get()), S_OK);
  EXPECT_EQ(commands.asked, (std::vector<std::string>{"set 2/12/1"}));
}

}  // namespace
