// Outside bytes as an event record: the provider's formatter (class, value and detail names) and
// the PBX host's reading of the record (its one-line description and the policy's decisions,
// digest check included). Every text stays inside its buffer and every field inside the record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pbxhost.h"
#include "spevent.h"

namespace {

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define CHECK(x) CheckAt((x), __LINE__)

class CountingActions : public pbxhost::Actions {
 public:
  void AckRegistration(int32_t, bool) override { ++calls; }
  void Answer(int32_t, int32_t) override { ++calls; }
  void Release(int32_t, int32_t) override { ++calls; }
  void Print(const std::string& line) override { CHECK(line.size() < sizeof(sSPEvent) * 4); }
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sSPEvent record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(&record, data, size < sizeof record ? size : sizeof record);

  char text[kSpEventTextSize];
  CHECK(FormatEvent(&record, text, sizeof text));
  CHECK(std::strlen(text) < sizeof text);
  char tiny[3];
  FormatEvent(&record, tiny, sizeof tiny);
  CHECK(std::strlen(tiny) < sizeof tiny);

  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  const std::string line = pbxhost::DescribeEvent(bytes);
  CHECK(line.rfind("event class=", 0) == 0);
  pbxhost::DefaultPolicy policy(std::vector<pbxhost::User>{{"1001", "secret"}}, {"127.0.0.1", {5060, 10060}});
  CountingActions actions;
  policy.OnEvent(bytes, actions);
  CHECK(actions.calls <= 1);
  return 0;
}
