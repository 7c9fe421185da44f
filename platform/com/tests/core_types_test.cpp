// GUIDs, BSTR and VARIANT ownership, conversions, arrays and the per-thread error object.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "toy_objects.h"

namespace {

using platform::com::Bstr;
using platform::com::BstrView;
using platform::com::ComPtr;
using platform::com::Variant;

// Every test starts and ends with no BSTR or array alive.
class Ownership : public ::testing::Test {
 protected:
  // The counts taken here let TearDown compare against the start of the test, so strings or arrays
  // alive before it are not blamed, while any the test leaves behind fail the check.
  void SetUp() override {
    bstrs_ = platform::com::LiveBstrCount();
    arrays_ = platform::com::LiveSafeArrayCount();
  }
  void TearDown() override {
    EXPECT_EQ(platform::com::LiveBstrCount(), bstrs_);
    EXPECT_EQ(platform::com::LiveSafeArrayCount(), arrays_);
  }
  long bstrs_ = 0, arrays_ = 0;
};

TEST(Guid, TextRoundTripAndRejects) {
  // The first group becomes Data1 and the last byte pair, 90, becomes Data4[7].
  constexpr GUID g = platform::com::MakeGuid("{32DD7108-B451-11D4-A14A-0010FFFFFF90}");
  EXPECT_EQ(g.Data1, 0x32DD7108u);
  EXPECT_EQ(g.Data4[7], 0x90);
  EXPECT_EQ(platform::com::GuidToString(g), "{32DD7108-B451-11D4-A14A-0010FFFFFF90}");
  GUID back{};
  // Lower case and text without braces are accepted.
  ASSERT_TRUE(platform::com::GuidFromString("32dd7108-b451-11d4-a14a-0010ffffff90", &back));
  EXPECT_EQ(back, g);
  // These are rejected in turn: an empty string, a short last group, a misplaced hyphen, a non-hex
  // digit, parentheses instead of braces, and a missing closing brace.
  for (const char* bad : {"", "{32DD7108-B451-11D4-A14A-0010FFFFFF9}",
                          "{32DD7108B451-11D4-A14A-0010FFFFFF900}", "{32DD7108-B451-11D4-A14A-0010FFFFFF9G}",
                          "(32DD7108-B451-11D4-A14A-0010FFFFFF90)", "{32DD7108-B451-11D4-A14A-0010FFFFFF90"})
    EXPECT_FALSE(platform::com::GuidFromString(bad, &back)) << bad;
  OLECHAR text[39];
  // The braced text needs 38 units plus a terminator, so a 38-unit buffer gives 0 and a 39-unit
  // one gives 39, the count with the terminator.
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
  EXPECT_EQ(StringFromGUID2(g, text, 39), 39);
  CLSID parsed{};
  EXPECT_EQ(CLSIDFromString(text, &parsed), S_OK);
  EXPECT_EQ(parsed, g);
}

TEST_F(Ownership, BstrLengthsAndNull) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  BSTR a = SysAllocString(u"abc");
  EXPECT_EQ(SysStringLen(a), 3u);
  // The byte length is twice the unit count, here 3 × 2 = 6.
  EXPECT_EQ(SysStringByteLen(a), 6u);
  EXPECT_EQ(a[3], 0);
  // Embedded zeros count; a null source gives zeroed units.
  BSTR b = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  BSTR c = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[2], 0);
  BSTR d = SysAllocStringByteLen("xyz", 3);
  EXPECT_EQ(SysStringByteLen(d), 3u);
  // Three bytes give a byte length of 3, and the unit length is 3 / 2 rounded down, which is 1; a
  // zero byte still follows the data at offset 3.
  EXPECT_EQ(SysStringLen(d), 1u);
  EXPECT_EQ(reinterpret_cast<const char*>(d)[3], 0);
  // Reallocation from the string itself.
  EXPECT_TRUE(SysReAllocString(&a, a + 1));
  EXPECT_EQ(BstrView(a), u"bc");
  // A length this large is refused with null rather than being allocated.
  EXPECT_EQ(SysAllocStringLen(u"", 0x7FFFFFFFu), nullptr);
  for (BSTR s : {a, b, c, d}) SysFreeString(s);
  SysFreeString(nullptr);
}

TEST_F(Ownership, VariantClearCopyAndIndirection) {
  ComPtr<platform::com::ComObject<toy::CToyPart>> object;
  ASSERT_EQ(platform::com::CreateObject(&object), S_OK);
  // The count is taken before the variants are made, so the check after the block shows that
  // copies and moves released every reference they took.
  const long liveParts = platform::com::LiveObjectCount<toy::CToyPart>();
  {
    Variant text(u"hello");
    Variant copy(text.Get());
    EXPECT_NE(copy.Get().bstrVal, text.Get().bstrVal);  // deep
    Variant unknown(static_cast<IUnknown*>(object->GetUnknown()));
    Variant moved(std::move(unknown));
    EXPECT_EQ(unknown.vt(), VT_EMPTY);
    // A by-reference copy shares; VariantCopyInd copies the value.
    BSTR shared = SysAllocString(u"ref");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &shared;
    Variant byref(ref);
    // The copy keeps the same pointer and does not own the string, so `shared` is freed by hand
    // below.
    EXPECT_EQ(byref.Get().pbstrVal, &shared);
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(VariantCopyInd(&value, &ref), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(BstrView(value.bstrVal), u"ref");
    VariantClear(&value);
    SysFreeString(shared);
  }
  EXPECT_EQ(platform::com::LiveObjectCount<toy::CToyPart>(), liveParts);
  // A variant of an unknown type is refused and left alone.
  VARIANT odd;
  VariantInit(&odd);
  odd.vt = 0x0FFF;
  // A type value the layer does not know is rejected, and the variant is not touched.
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(odd.vt, 0x0FFF);
}

// One row of the conversion table; rows that fail leave `expected` empty.
struct Conversion {
  Variant from;
  VARTYPE to;
  HRESULT hr;
  Variant expected;
};

TEST_F(Ownership, ChangeTypeMatrix) {
  // Among the rows: surrounding spaces are ignored, INT32_MIN converts but 2147483648 overflows,
  // empty text is a mismatch, 1e-999 underflows to 0, 2.5 becomes 2 and 3.5 becomes 4 (halves to
  // even), true becomes -1 and as text "-1", empty becomes 0 or "", an error code converts to its
  // number but not to text, and VT_CY is refused as a type.
  const Conversion table[] = {
      {Variant(u" 42 "), VT_I4, S_OK, Variant(42)},
      {Variant(u"-2147483648"), VT_I4, S_OK, Variant(INT32_MIN)},
      {Variant(u"2147483648"), VT_I4, DISP_E_OVERFLOW, {}},
      {Variant(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {Variant(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {Variant(u"1e999"), VT_R8, DISP_E_OVERFLOW, {}},
      {Variant(u"1e-999"), VT_R8, S_OK, Variant(0.0)},
      {Variant(u"2.5"), VT_I4, S_OK, Variant(2)},  // halves to even
      {Variant(u"3.5"), VT_I2, S_OK, Variant(int16_t{4})},
      {Variant(u"1.5e3"), VT_I4, S_OK, Variant(1500)},
      {Variant(u"true"), VT_BOOL, S_OK, Variant::Bool(true)},
      {Variant(u"0"), VT_BOOL, S_OK, Variant::Bool(false)},
      {Variant(40000), VT_I2, DISP_E_OVERFLOW, {}},
      {Variant(-1), VT_UI4, DISP_E_OVERFLOW, {}},
      {Variant(1e39), VT_R4, DISP_E_OVERFLOW, {}},
      {Variant(7), VT_BOOL, S_OK, Variant::Bool(true)},
      {Variant::Bool(true), VT_I4, S_OK, Variant(-1)},
      {Variant::Bool(false), VT_BSTR, S_OK, Variant(u"0")},
      {Variant::Bool(true), VT_BSTR, S_OK, Variant(u"-1")},
      {Variant(-12), VT_BSTR, S_OK, Variant(u"-12")},
      {Variant(0.1), VT_BSTR, S_OK, Variant(u"0.1")},
      {Variant(1e20), VT_BSTR, S_OK, Variant(u"1E+20")},
      {Variant(1.0f / 3), VT_BSTR, S_OK, Variant(u"0.3333333")},
      {Variant(), VT_I4, S_OK, Variant(0)},
      {Variant(), VT_BSTR, S_OK, Variant(u"")},
      {Variant::Error(DISP_E_PARAMNOTFOUND), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {Variant::Error(5), VT_I4, S_OK, Variant(5)},
      {Variant(3), VT_CY, DISP_E_BADVARTYPE, {}},
  };
  for (const Conversion& c : table) {
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = VariantChangeType(&out, &c.from.Get(), 0, c.to);
    EXPECT_EQ(hr, c.hr) << "from vt " << c.from.vt() << " to " << c.to;
    if (SUCCEEDED(hr)) {
      ASSERT_EQ(out.vt, c.expected.vt());
      if (out.vt == VT_BSTR) {
        EXPECT_EQ(BstrView(out.bstrVal), BstrView(c.expected.Get().bstrVal));
      } else {
        EXPECT_EQ(out.llVal, c.expected.Get().llVal) << "to " << c.to;
      }
    } else {
      // A failed conversion leaves the destination as VariantInit left it.
      EXPECT_EQ(out.vt, VT_EMPTY);  // left as it was
    }
    VariantClear(&out);
  }
}

TEST_F(Ownership, ChangeTypeInPlaceAndThroughReferences) {
  Variant v(u"17");
  ASSERT_EQ(v.ChangeType(VT_UI1), S_OK);
  EXPECT_EQ(v.Get().bVal, 17);
  Variant bad(u"x");
  EXPECT_EQ(bad.ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
  // A failed in-place change keeps the original text.
  EXPECT_EQ(bad.vt(), VT_BSTR);  // unchanged on failure
  LONG target = 1234;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  Variant text;
  // A by-reference source is read through its pointer, so 1234 becomes "1234".
  ASSERT_EQ(VariantChangeType(text.Out(), &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(text.Get().bstrVal), u"1234");
}

TEST_F(Ownership, ChangeTypeOfInterfacesQueries) {
  ComPtr<platform::com::ComObject<toy::CToyPart>> part;
  ASSERT_EQ(platform::com::CreateObject(&part), S_OK);
  Variant unknown(part->GetUnknown());
  Variant dispatch;
  // Converting an interface to VT_DISPATCH queries the object for IDispatch.
  ASSERT_EQ(VariantChangeType(dispatch.Out(), &unknown.Get(), 0, VT_DISPATCH), S_OK);
  EXPECT_NE(dispatch.Get().pdispVal, nullptr);
  // An object without IDispatch does not convert.
  ComPtr<IErrorInfo> plain;
  {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.GetAddressOf()), S_OK);
    create.As(&plain);
  }
  Variant noDispatch(static_cast<IUnknown*>(plain.Get()));
  Variant out;
  EXPECT_EQ(VariantChangeType(out.Out(), &noDispatch.Get(), 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  // A number needs the default property, so an object without IDispatch cannot give one either.
  EXPECT_EQ(VariantChangeType(out.Out(), &noDispatch.Get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  // An object as a number or a text is the value of its default property (IToy.Value, the count).
  part->put_Count(12);
  // After Count is set to 12, both the IUnknown and the IDispatch variant convert to that value.
  ASSERT_EQ(VariantChangeType(out.Out(), &unknown.Get(), 0, VT_I4), S_OK);
  EXPECT_EQ(out.Get().lVal, 12);
  ASSERT_EQ(VariantChangeType(out.Out(), &dispatch.Get(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(out.Get().bstrVal), u"12");
}

TEST_F(Ownership, BooleanTextIsANumberUnlessTheWordsAreAskedFor) {
  const Variant yes = Variant::Bool(true);
  Variant out;
  ASSERT_EQ(VariantChangeType(out.Out(), &yes.Get(), VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(out.Get().bstrVal), u"True");
  // The text "True" converts back to VARIANT_TRUE without the flag.
  ASSERT_EQ(out.ChangeType(VT_BOOL), S_OK);
  EXPECT_EQ(out.Get().boolVal, VARIANT_TRUE);
}

TEST_F(Ownership, SafeArrayVectorCopyAndLocks) {
  // A vector with lower bound 1 and 3 elements spans the indexes 1 to 3.
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 1, 3);
  ASSERT_NE(a, nullptr);
  LONG lo = 0, hi = 0;
  SafeArrayGetLBound(a, 1, &lo);
  SafeArrayGetUBound(a, 1, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);
  LONG i = 2;
  BSTR text = SysAllocString(u"two");
  EXPECT_EQ(SafeArrayPutElement(a, &i, text), S_OK);
  // PutElement stored its own copy, so freeing the local here leaks nothing and breaks nothing.
  SysFreeString(text);
  LONG outside = 4;
  // Index 4 is past the upper bound of 3.
  EXPECT_EQ(SafeArrayPutElement(a, &outside, nullptr), DISP_E_BADINDEX);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
  BSTR got = nullptr;
  // GetElement hands back a separate string, which the caller frees.
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &got), S_OK);
  EXPECT_EQ(BstrView(got), u"two");
  SysFreeString(got);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  // While AccessData holds the array locked, destroying it is refused.
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  SafeArrayUnaccessData(a);
  // Arrays inside variants go with them.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = a;
  VARIANT v2;
  VariantInit(&v2);
  ASSERT_EQ(VariantCopy(&v2, &v), S_OK);
  // Clearing each variant destroys the array it holds, so `a` is freed here and `copy` below.
  VariantClear(&v);
  VariantClear(&v2);
  SafeArrayDestroy(copy);
  EXPECT_EQ(SafeArrayCreateVector(VT_DISPATCH, 0, 1), nullptr);
}

TEST(ErrorInfo, BelongsToItsThreadAndIsTakenOnce) {
  // ReportError returns the HRESULT it was given.
  EXPECT_EQ(platform::com::ReportError(IID_IToy, u"ToyLib.Toy.1", u"main", E_FAIL), E_FAIL);
  std::thread other([] {
    ComPtr<IErrorInfo> none;
    // The other thread finds no error object, because the one set on the main thread stays there;
    // its own report stays on its own thread.
    EXPECT_EQ(GetErrorInfo(0, none.GetAddressOf()), S_FALSE);
    platform::com::ReportError(IID_IToy, u"other", u"other thread", E_FAIL);
  });
  other.join();
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
  Bstr source, description;
  GUID guid{};
  info->GetSource(source.Out());
  info->GetDescription(description.Out());
  info->GetGUID(&guid);
  EXPECT_EQ(source.View(), u"ToyLib.Toy.1");
  EXPECT_EQ(description.View(), u"main");
  EXPECT_EQ(guid, IID_IToy);
  // Taking the error object clears it, so a second read finds none.
  EXPECT_EQ(GetErrorInfo(0, info.ReleaseAndGetAddressOf()), S_FALSE);
}

}  // namespace
