// Late binding through the generic IDispatch: names, argument counts and types, named, optional
// and by-reference arguments, failures as exceptions.
#include <gtest/gtest.h>

#include "platform/com/automation.h"
#include "platform/com/comptr.h"
#include "platform/com/typeinfo.h"
#include "toy_objects.h"

namespace {

using platform::com::Bstr;
using platform::com::BstrView;
using platform::com::ComPtr;
using platform::com::InvokeOutcome;
using platform::com::Variant;

// Fixture for the late-binding tests. SetUp creates a CToy and keeps only its IDispatch in disp_,
// so each test reaches the object through that one generic interface. Call passes a member name,
// the arguments in call order and the flags to InvokeByName, and returns its InvokeOutcome: hr,
// value, argErr and the exception fields. TearDown drops disp_ and then requires that no CToy or
// CToyPart is still alive. Any reference a test leaks, such as a child or an enumerated part,
// therefore fails that test.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ComPtr<platform::com::ComObject<toy::CToy>> toy;
    ASSERT_EQ(platform::com::CreateObject(&toy), S_OK);
    // The local toy pointer is released when SetUp returns, so from then on disp_ holds the only
    // reference.
    ASSERT_EQ(toy->QueryInterface(IID_IDispatch, disp_.PutVoid()), S_OK);
  }
  void TearDown() override {
    // This must come before the counts are checked: disp_ holds the last reference, and without it
    // the CToy count would still be 1.
    disp_.Reset();
    EXPECT_EQ(platform::com::LiveObjectCount<toy::CToy>(), 0);
    EXPECT_EQ(platform::com::LiveObjectCount<toy::CToyPart>(), 0);
  }
  // Arguments are given left to right; the helper builds the reversed rgvarg that
  // IDispatch::Invoke expects. The flags default to a plain method call.
  InvokeOutcome Call(const char16_t* name, std::vector<Variant> args, WORD flags = DISPATCH_METHOD) {
    return platform::com::InvokeByName(disp_.Get(), name, flags, args);
  }
  ComPtr<IDispatch> disp_;
};

TEST_F(Dispatch, NamesAnyCaseAndParameterNames) {
  // The first name is the member and the rest are its parameter names, in whatever case the caller
  // writes them.
  std::u16string names[] = {u"sCALE", u"Times", u"FACTOR", u"nope"};
  LPOLESTR p[] = {names[0].data(), names[1].data(), names[2].data(), names[3].data()};
  DISPID ids[4];
  // One unknown name fails the whole call with DISP_E_UNKNOWNNAME, yet the known names are still
  // filled in and the unknown one gets DISPID_UNKNOWN.
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, p, 4, 0, ids), DISP_E_UNKNOWNNAME);
  // Scale is member 5. Its parameters get their declared positions: factor is 0 and times is 1.
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
  DISPID id = 0;
  EXPECT_EQ(platform::com::GetDispId(disp_.Get(), u"Missing", &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(platform::com::GetDispId(disp_.Get(), u"extra", &id), S_OK);  // from IToyEx
  EXPECT_EQ(id, 20);
  // riid is reserved and must be IID_NULL, so any interface ID is refused.
  EXPECT_EQ(disp_->GetIDsOfNames(IID_IToy, p, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

// One late-bound call and its expected outcome. An argErr is an index into the reversed rgvarg, so
// with two arguments the first one is index 1.
struct InvokeCase {
  const char* what;
  const char16_t* name;
  WORD flags;
  std::vector<Variant> args;
  HRESULT hr;
  UINT argErr;  // checked when hr is a conversion or count failure
  Variant result;
};

TEST_F(Dispatch, InvokeTable) {
  // Worked rows: in "text converts", "2" becomes 2 and 3.6 rounds to 4, giving 6. In "overflow",
  // 1e12 does not fit a LONG and is the first of two arguments, hence argErr 1. In "default used",
  // Scale(1.5) takes times as 2, giving 3.0, while times 4 gives 6.0. Count asked for as a method
  // only is not found, and Count given an index is not a collection.
  const InvokeCase table[] = {
      {"method", u"Add", DISPATCH_METHOD, {Variant(2), Variant(3)}, S_OK, 0, Variant(5)},
      {"text converts", u"Add", DISPATCH_METHOD, {Variant(u"2"), Variant(3.6)}, S_OK, 0, Variant(6)},
      {"too many",
       u"Add",
       DISPATCH_METHOD,
       {Variant(1), Variant(2), Variant(3)},
       DISP_E_BADPARAMCOUNT,
       0,
       {}},
      {"too few", u"Add", DISPATCH_METHOD, {Variant(1)}, DISP_E_BADPARAMCOUNT, 0, {}},
      {"left out where required",
       u"Add",
       DISPATCH_METHOD,
       {Variant::Missing(), Variant(1)},
       DISP_E_PARAMNOTOPTIONAL,
       1,
       {}},
      {"arguments to a method of none", u"Throw", DISPATCH_METHOD, {Variant(1)}, DISP_E_BADPARAMCOUNT, 0, {}},
      // rgvarg is reversed: the second argument is rgvarg[0].
      {"mismatch", u"Add", DISPATCH_METHOD, {Variant(1), Variant(u"x")}, DISP_E_TYPEMISMATCH, 0, {}},
      {"overflow", u"Add", DISPATCH_METHOD, {Variant(1e12), Variant(1)}, DISP_E_OVERFLOW, 1, {}},
      {"optional missing", u"Describe", DISPATCH_METHOD, {Variant(u"hi")}, S_OK, 0, Variant(u"hi!")},
      {"optional given",
       u"Describe",
       DISPATCH_METHOD,
       {Variant(u"hi"), Variant(7)},
       S_OK,
       0,
       Variant(u"hi7")},
      {"optional as missing",
       u"Describe",
       DISPATCH_METHOD,
       {Variant(u"hi"), Variant::Missing()},
       S_OK,
       0,
       Variant(u"hi!")},
      {"default used", u"Scale", DISPATCH_METHOD, {Variant(1.5)}, S_OK, 0, Variant(3.0)},
      {"default given", u"Scale", DISPATCH_METHOD, {Variant(1.5), Variant(4)}, S_OK, 0, Variant(6.0)},
      {"get", u"Extra", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, S_OK, 0, Variant(42)},
      {"get as method", u"Count", DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 0, {}},
      {"arguments to a plain property",
       u"Count",
       DISPATCH_PROPERTYGET | DISPATCH_METHOD,
       {Variant(3)},
       DISP_E_NOTACOLLECTION,
       0,
       {}},
      {"enum", u"Color", DISPATCH_PROPERTYGET, {}, S_OK, 0, Variant(static_cast<int32_t>(TOY_RED))},
      {"variant echo", u"Echo", DISPATCH_METHOD, {Variant::Bool(true)}, S_OK, 0, Variant::Bool(true)},
      {"no result", u"Fail", DISPATCH_METHOD, {Variant(0)}, S_OK, 0, {}},
  };
  for (const InvokeCase& c : table) {
    const InvokeOutcome r = Call(c.name, c.args, c.flags);
    EXPECT_EQ(r.hr, c.hr) << c.what;
    // argErr is compared only for failures that name one argument.
    if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_OVERFLOW || c.hr == DISP_E_PARAMNOTOPTIONAL) {
      EXPECT_EQ(r.argErr, c.argErr) << c.what;
    }
    if (SUCCEEDED(c.hr)) {
      // An ASSERT here stops the loop early, so the union is never read through a member of the
      // wrong type.
      ASSERT_EQ(r.value.vt(), c.result.vt()) << c.what;
      if (r.value.vt() == VT_BSTR) {
        EXPECT_EQ(BstrView(r.value.Get().bstrVal), BstrView(c.result.Get().bstrVal)) << c.what;
      } else {
        // Every non-text type is compared in one step, through the union's 64-bit member.
        EXPECT_EQ(r.value.Get().llVal, c.result.Get().llVal) << c.what;
      }
    }
  }
}

TEST_F(Dispatch, PropertyPutTakesTheNamedValue) {
  // PutProperty sends the value under the DISPID_PROPERTYPUT name. The text "true" is then
  // converted to the property's VARIANT_BOOL.
  EXPECT_EQ(platform::com::PutProperty(disp_.Get(), u"Name", Variant(u"kit")).hr, S_OK);
  EXPECT_EQ(platform::com::PutProperty(disp_.Get(), u"Flag", Variant(u"true")).hr, S_OK);
  // The lower-case name still resolves, because lookup ignores case.
  const InvokeOutcome name = platform::com::GetProperty(disp_.Get(), u"name");
  EXPECT_EQ(BstrView(name.value.Get().bstrVal), u"kit");
  EXPECT_EQ(platform::com::GetProperty(disp_.Get(), u"Flag").value.Get().boolVal, VARIANT_TRUE);
  // The value without the DISPID_PROPERTYPUT name is refused.
  VARIANT arg = Variant(5).Get();
  // The fields are rgvarg, named IDs, cArgs and cNamedArgs. With no named IDs, the single value is
  // positional.
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXPECT_EQ(disp_->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
  // An index to a property that has none.
  EXPECT_EQ(
      platform::com::InvokeByName(disp_.Get(), u"Name", DISPATCH_PROPERTYPUT, {Variant(1), Variant(u"x")}).hr,
      DISP_E_NOTACOLLECTION);
  // A put of a property that has only a get.
  EXPECT_EQ(platform::com::PutProperty(disp_.Get(), u"Extra", Variant(1)).hr, DISP_E_MEMBERNOTFOUND);
  // There is no member 99. The same DISPPARAMS is reused because only the DISPID differs.
  EXPECT_EQ(disp_->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

TEST_F(Dispatch, NamedArgumentsInAnyOrder) {
  // Both arguments are named, in reverse declared order and in lower case: 0.5 times 10 gives 5.0.
  const InvokeOutcome r = platform::com::InvokeByName(disp_.Get(), u"Scale", DISPATCH_METHOD, {},
                                                      {{u"times", Variant(10)}, {u"factor", Variant(0.5)}});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.value.Get().dblVal, 5.0);
  const InvokeOutcome twice =
      platform::com::InvokeById(disp_.Get(), 5, DISPATCH_METHOD, {Variant(1.0)}, {{0, Variant(2.0)}});
  EXPECT_EQ(twice.hr, DISP_E_PARAMNOTFOUND);
  const InvokeOutcome unknown =
      platform::com::InvokeById(disp_.Get(), 5, DISPATCH_METHOD, {}, {{7, Variant(2.0)}});
  EXPECT_EQ(unknown.hr, DISP_E_PARAMNOTFOUND);
}

TEST_F(Dispatch, ByReferenceArguments) {
  // [in, out] by exact reference.
  toy::SwapArgs swap(5, u"ab");
  // Member 6 is Swap. It changes both referenced members in place: 5 becomes -5 and "ab" becomes
  // "abx".
  ASSERT_EQ(disp_->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &swap.params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(swap.a, -5);
  EXPECT_EQ(BstrView(swap.b), u"abx");

  // [out] into VARIANTs.
  toy::SplitArgs split(u"left right");
  // Member 7 is Split. The first word goes to head and the rest to tail.
  ASSERT_EQ(disp_->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &split.params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(BstrView(split.head.Get().bstrVal), u"left");
  EXPECT_EQ(BstrView(split.tail.Get().bstrVal), u"right");

  // [out] into texts: what the slots held (the caller's own text, garbage) is neither read nor
  // freed, only overwritten.
  toy::SplitIntoTexts texts(u"a b");
  ASSERT_EQ(disp_->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &texts.params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(BstrView(texts.head), u"a");
  EXPECT_EQ(BstrView(texts.tail), u"b");
  // The slot's earlier text is still owned by the caller and remains intact.
  EXPECT_EQ(BstrView(texts.own), u"kept");

  // An [out] argument that is not a reference.
  UINT argErr = 99;
  // rgvarg is reversed, so slot 0 is tail, the last [out] argument. Replacing its by-reference
  // entry with a plain LONG makes it unusable for output.
  split.args[0] = Variant(1).Get();
  EXPECT_EQ(disp_->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &split.params, nullptr, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  // argErr points to the offending rgvarg slot and overwrites the 99 placed there beforehand.
  EXPECT_EQ(argErr, 0u);
}

TEST_F(Dispatch, FailuresBecomeExceptions) {
  // Fail raises its argument as an error. A call through IDispatch reports that error as
  // DISP_E_EXCEPTION, with the code in scode and the error object's source and description.
  const InvokeOutcome reported = Call(u"Fail", {Variant(static_cast<int32_t>(0x8004A007u))});
  EXPECT_EQ(reported.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(reported.scode, static_cast<SCODE>(0x8004A007u));
  EXPECT_EQ(reported.source, "ToyLib.Toy.1");
  EXPECT_EQ(reported.description, "Access has not been connected to ZidoVizu");
  // Without error information only the code; no stale description from the call before.
  const InvokeOutcome plain = Call(u"Fail", {Variant(static_cast<int32_t>(E_INVALIDARG))});
  EXPECT_EQ(plain.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(plain.scode, E_INVALIDARG);
  EXPECT_EQ(plain.description, "");
  // A C++ exception does not cross the call.
  EXPECT_EQ(Call(u"Throw", {}).scode, E_FAIL);
  // The early-bound caller sees the HRESULT and the error object.
  ComPtr<IToy> toy;
  ASSERT_EQ(disp_->QueryInterface(IID_IToy, toy.PutVoid()), S_OK);
  // Through the vtable, the code comes back directly as the HRESULT.
  EXPECT_EQ(toy->Fail(static_cast<LONG>(0x8004A007u)), static_cast<HRESULT>(0x8004A007u));
  ComPtr<IErrorInfo> info;
  // GetErrorInfo takes the error object that the failing call left on this thread.
  ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
  Bstr text;
  info->GetDescription(text.Out());
  EXPECT_EQ(text.Utf8(), "Access has not been connected to ZidoVizu");
}

TEST_F(Dispatch, ObjectsBindTheSameWay) {
  // After the count is set to 4, the part that Child hands out reports 5.
  EXPECT_EQ(platform::com::PutProperty(disp_.Get(), u"Count", Variant(4)).hr, S_OK);
  const InvokeOutcome child = Call(u"Child", {});
  ASSERT_EQ(child.value.vt(), VT_DISPATCH);
  IDispatch* part = child.value.Get().pdispVal;
  EXPECT_EQ(platform::com::GetProperty(part, u"Count").value.Get().lVal, 5);
  // An interface argument is asked for the declared interface.
  EXPECT_EQ(Call(u"Measure", {child.value}).value.Get().lVal, 5);
  ComPtr<IErrorInfo> notAToy;
  {
    ComPtr<ICreateErrorInfo> create;
    CreateErrorInfo(create.GetAddressOf());
    // create is released at the end of the block, and notAToy keeps the object, which does not
    // implement IToy.
    create.As(&notAToy);
  }
  // The object passed does not answer IToy, so the conversion fails.
  EXPECT_EQ(Call(u"Measure", {Variant(static_cast<IUnknown*>(notAToy.Get()))}).hr, DISP_E_TYPEMISMATCH);
}

TEST_F(Dispatch, TypeInfoDescribesTheInterface) {
  UINT count = 0;
  EXPECT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
  // There is exactly one type description, so index 1 is out of range.
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(disp_->GetTypeInfo(1, 0, info.GetAddressOf()), DISP_E_BADINDEX);
  ASSERT_EQ(disp_->GetTypeInfo(0, 0, info.GetAddressOf()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IToyEx);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  // cFuncs counts every function, including the property accessors.
  EXPECT_EQ(attr->cFuncs, 20);  // IToy's 19 and Extra
  info->ReleaseTypeAttr(attr);
  BSTR names[4] = {};
  UINT got = 0;
  // Asking for member 5 returns the member name first and then its parameter names, three in all,
  // even though the buffer has room for four.
  ASSERT_EQ(info->GetNames(5, names, 4, &got), S_OK);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(BstrView(names[0]), u"Scale");
  EXPECT_EQ(BstrView(names[2]), u"times");
  // The caller owns the returned BSTRs.
  for (UINT i = 0; i < got; ++i) SysFreeString(names[i]);
  FUNCDESC* f = nullptr;
  // GetFuncDesc takes an index, not a DISPID: index 6 describes member 4.
  ASSERT_EQ(info->GetFuncDesc(6, &f), S_OK);  // Describe
  EXPECT_EQ(f->memid, 4);
  EXPECT_EQ(f->cParams, 2);
  // Of Describe's two parameters, only the suffix is optional.
  EXPECT_EQ(f->cParamsOpt, 1);
  EXPECT_EQ(f->vtReturn, VT_BSTR);
  info->ReleaseFuncDesc(f);
}

}  // namespace
