// The fake session's line list: the lines its enumeration hands out.
#include "fake_sdk.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"

namespace agenttest {

namespace {

// A listed line answers from the script at each read, so a later change shows on a refresh.
class ListedLine : public com::ObjectRoot<com::DispatchImpl<IALineStub>> {
 public:
  // Keeps only the script and the pad. Every read goes back to the script, so the script must
  // outlive the line.
  void Init(const FakeSdk* sdk, int32_t pad) { sdk_ = sdk, pad_ = pad; }
  HRESULT get_Pad(LONG* v) override { return *v = pad_, S_OK; }
  // Looks the pad up at each read. A pad no longer in the list, for example after ClearLines,
  // reads as an empty default line.
  HRESULT get_Number(BSTR* v) override { return *v = com::BstrFromUtf8(sdk_->LineData(pad_).number), S_OK; }
  HRESULT get_FirstName(BSTR* v) override { return *v = com::BstrFromUtf8(sdk_->LineData(pad_).firstName), S_OK; }
  HRESULT get_LastName(BSTR* v) override { return *v = com::BstrFromUtf8(sdk_->LineData(pad_).lastName), S_OK; }
  HRESULT get_State(A_LINE_STATE* v) override {
    return *v = static_cast<A_LINE_STATE>(sdk_->LineData(pad_).state), S_OK;
  }

 private:
  const FakeSdk* sdk_ = nullptr;
  int32_t pad_ = 0;
};

}  // namespace

// A line whose pad is already listed is replaced in place and keeps its position. A new pad is
// appended, so the enumeration order is the order of first addition.
void FakeSdk::AddLine(const FakeLineData& line) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (FakeLineData& l : lines_) {
    if (l.pad == line.pad) {
      l = line;
      return;
    }
  }
  lines_.push_back(line);
}

void FakeSdk::ClearLines() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  lines_.clear();
}

// Linear search by pad; returns a default FakeLineData when the pad is not listed.
FakeLineData FakeSdk::LineData(int32_t pad) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (const FakeLineData& l : lines_) {
    if (l.pad == pad) return l;
  }
  return {};
}

HRESULT FakeSdk::EnumLines(IEnumLine** out) {
  // `made` holds a reference to each new line until CreateEnumerator has been given the raw
  // pointers in `lines`. The lock is released before the enumerator is built.
  std::vector<com::ComPtr<com::ComObject<ListedLine>>> made;
  std::vector<IALine*> lines;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (const FakeLineData& l : lines_) {
      com::ComPtr<com::ComObject<ListedLine>> line;
      com::CreateObject(&line);
      line->Init(this, l.pad);
      lines.push_back(line.Get());
      made.push_back(std::move(line));
    }
  }
  return com::CreateEnumerator(lines.data(), lines.size(), out);
}

}  // namespace agenttest
