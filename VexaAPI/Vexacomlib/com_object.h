// The conventions every COM object of the library follows: the catch-all around each method, COM
// error information with the reporting class's ProgID and a string-table text, the free-threaded
// marshaler and the construction and release lines of the classes that have them.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/com/apartment.h"
#include "platform/com/errorinfo.h"
#include "trace.h"

namespace vexacom {

// Module number of the trace lines of the COM objects.
constexpr int32_t kComTraceModule = 300;

// The module's string table (language 1033); null for an id it does not hold.
const char* StringTableText(int id);

// The error source of a class: its ProgID, "VexaComLib.<Class>.1". Classes clients cannot create
// have no registered ProgID; they report under the same form.
std::u16string ErrorSource(std::string_view className);

// Reports COM error information {iid, source of `className`, string-table text `textId`} and
// returns `hr`; with `hr` 0 it returns 0x80040000 + textId.
HRESULT ReportError(std::string_view className, REFIID iid, int textId, HRESULT hr);
// The same with a given text (such as a response-code name).
HRESULT ReportErrorText(std::string_view className, REFIID iid, std::string_view text, HRESULT hr);

// Logs "Exception in <implClass>::<method>()" at level 16.
void LogException(const char* implClass, const char* method);

// Runs a method's body inside the catch-all: a C++ exception logs the exception line and gives
// E_FAIL (E_OUTOFMEMORY for an allocation failure).
template <class F>
HRESULT Guarded(const char* implClass, const char* method, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    LogException(implClass, method);
    return E_OUTOFMEMORY;
  } catch (...) {
    LogException(implClass, method);
    return E_FAIL;
  }
}

// What the library's conventions say about one class.
struct ClassConventions {
  const char* name;       // "ACollection"
  bool marshaler;         // aggregates the free-threaded marshaler
  bool supportErrorInfo;  // answers ISupportErrorInfo for its own interface
  const char* construct;  // construction line (with the address), or null
  const char* release;    // release line, or null
};
// The conventions of a class of the type library; null for a name it does not list.
const ClassConventions* ConventionsOf(std::string_view className);
// Every class the conventions list.
const ClassConventions* AllConventions(size_t* count);

// Applies a class's conventions in its object: in FinalConstruct the marshaler (whose failure
// fails the creation) and the construction line; in FinalRelease the release line; in QueryExtra
// the marshaler's interface.
class Conventions {
 public:
  explicit Conventions(std::string_view className);
  HRESULT Construct(IUnknown* self, const void* address);
  void Release(const void* address);
  HRESULT Query(REFIID iid, void** out) { return marshaler_.Query(iid, out); }

 private:
  const ClassConventions* c_;
  platform::com::FreeThreadedMarshaler marshaler_;
};

}  // namespace vexacom
