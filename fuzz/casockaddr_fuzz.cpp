// The link socket's address text, "host:port" as the user gives it: the input is the text, the
// first byte picks the family and the mode. Host names are looked up by a resolver that knows one
// name and never asks the network.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "casocket.h"
#include "link_status.h"

using namespace vexacom;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool KnowsOnePbx(const char* host, in_addr* address) {
  if (std::strcmp(host, "pbx") != 0) return false;
  address->s_addr = htonl(0x0A000001);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (CASocket::SetHostResolver(&KnowsOnePbx), true);
  (void)installed;
  if (size < 1 || size > 1000) return 0;
  const int16_t family = (data[0] & 1) ? 2 : static_cast<int16_t>(data[0]);
  const int16_t mode = static_cast<int16_t>((data[0] >> 1) & 3);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  CASocket socket(5000);
  const int rc = socket.Create(family, text.c_str(), mode);
  Check(rc == LINK_OK || rc == LINK_ERR_FAMILY || rc == LINK_ERR_ARGUMENT || rc == LINK_ERR_ADDRESS ||
        rc == LINK_ERR_CREATE_SYNC);
  if (rc == LINK_OK) {
    Check(socket.State() == CASocket::kStateCreated);
    Check(socket.Create(family, text.c_str(), mode) == LINK_ERR_STATE);  // once only
  } else {
    Check(socket.State() == CASocket::kStateIdle);
  }
  return 0;
}
