// ACollection: count, indexed access, the copying enumerator, and what it releases.
#include <gtest/gtest.h>

#include <vector>

#include "collection.h"
#include "declared_interfaces.h"
#include "platform/com/automation.h"
#include "platform/com/connection.h"
#include "platform/com/enumerator.h"

namespace {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Variant;

// An item that counts its releases.
class Item : public platform::com::ObjectRoot<IDispatch> {
 public:
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return S_OK;
  }
};

// Three items are wrapped into a collection that comes back in a VARIANT, and the fixture keeps
// only its own IACollection reference. TearDown releases the collection, then the items, and
// requires no live Item or CACollection, so any reference a test leaves behind fails it.
class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      ComPtr<ComObject<Item>> item;
      ASSERT_EQ(platform::com::CreateObject(&item), S_OK);
      items_.push_back(item);
    }
    std::vector<IUnknown*> raw;
    // These raw pointers do not own; items_ keeps the items alive.
    for (auto& i : items_) raw.push_back(i->GetUnknown());
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(vexacom::MakeCollection(raw, nullptr, &v), S_OK);
    ASSERT_EQ(v.vt, VT_DISPATCH);
    ASSERT_EQ(v.pdispVal->QueryInterface(IID_IACollection, collection_.PutVoid()), S_OK);
    // Clearing the variant drops its reference; collection_ holds the one its QueryInterface
    // added.
    VariantClear(&v);
  }
  void TearDown() override {
    collection_.Reset();
    items_.clear();
    EXPECT_EQ(platform::com::LiveObjectCount<Item>(), 0);
    EXPECT_EQ(platform::com::LiveObjectCount<vexacom::CACollection>(), 0);
  }
  std::vector<ComPtr<ComObject<Item>>> items_;
  ComPtr<IACollection> collection_;
};

// A VT_I4 index from 0 to count-1 succeeds. A VT_I2 or text index is refused as E_INVALIDARG
// rather than converted, and 3 or -1 is out of bounds.
TEST_F(Collection, ItemTable) {
  struct Row {
    const char* what;
    Variant index;
    HRESULT hr;
  };
  const Row rows[] = {
      {"first", Variant(0), S_OK},
      {"last", Variant(2), S_OK},
      {"VT_I2 0", Variant(int16_t{0}), E_INVALIDARG},
      {"text", Variant(u"1"), E_INVALIDARG},
      {"count", Variant(3), TYPE_E_OUTOFBOUNDS},
      {"negative", Variant(-1), TYPE_E_OUTOFBOUNDS},
  };
  for (const Row& r : rows) {
    // The out pointer starts non-null, so a failure that left it untouched would show.
    IDispatch* item = reinterpret_cast<IDispatch*>(0x1);
    EXPECT_EQ(collection_->item(r.index.Get(), &item), r.hr) << r.what;
    if (SUCCEEDED(r.hr)) {
      EXPECT_NE(item, nullptr) << r.what;
      item->Release();
    } else {
      EXPECT_EQ(item, nullptr) << r.what;  // cleared before the work
    }
  }
  EXPECT_EQ(collection_->item(Variant(0).Get(), nullptr), E_POINTER);
  LONG count = 0;
  EXPECT_EQ(collection_->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(collection_->get_Count(nullptr), E_POINTER);
}

// Through IDispatch, item(1) returns the very pointer held in items_[1]. An out-of-range index
// comes back as DISP_E_EXCEPTION whose scode is TYPE_E_OUTOFBOUNDS.
TEST_F(Collection, LateBoundLikeAScript) {
  ComPtr<IDispatch> disp;
  ASSERT_EQ(collection_.As(&disp), S_OK);
  EXPECT_EQ(platform::com::GetProperty(disp.Get(), u"Count").value.Get().lVal, 3);
  const auto item = platform::com::CallMethod(disp.Get(), u"item", {Variant(1)});
  EXPECT_EQ(item.hr, S_OK);
  EXPECT_EQ(item.value.Get().pdispVal, static_cast<IDispatch*>(items_[1].Get()));
  const auto out = platform::com::CallMethod(disp.Get(), u"item", {Variant(7)});
  EXPECT_EQ(out.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(out.scode, TYPE_E_OUTOFBOUNDS);
  const auto newEnum = platform::com::InvokeById(disp.Get(), DISPID_NEWENUM, DISPATCH_PROPERTYGET, {});
  EXPECT_EQ(newEnum.value.vt(), VT_UNKNOWN);
}

// No live CACollection after the reset shows the enumerator does not keep the collection; it holds
// its own item references. Asking for 5 of 3 items gives S_FALSE with 3 fetched, in order.
TEST_F(Collection, EnumeratorCopiesAndOutlivesTheCollection) {
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(collection_->get__NewEnum(unknown.GetAddressOf()), S_OK);
  ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(unknown.As(&e), S_OK);
  unknown.Reset();
  collection_.Reset();  // the enumerator holds its own references
  EXPECT_EQ(platform::com::LiveObjectCount<vexacom::CACollection>(), 0);
  VARIANT got[5];
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(5, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(got[i].vt, VT_DISPATCH);
    EXPECT_EQ(got[i].pdispVal, static_cast<IDispatch*>(items_[i].Get()));
    // Each fetched VARIANT owns a reference that must be released.
    VariantClear(&got[i]);
  }
}

// AddRef returns the new count. With the test's and the collection's references it reads 3; after
// the collection goes it reads 2, so each item was released exactly once.
TEST_F(Collection, ReleasingTheCollectionReleasesEveryItemOnce) {
  // Each item: the test's reference and the collection's.
  for (auto& i : items_) {
    EXPECT_EQ(i->AddRef(), 3u);
    i->Release();
  }
  collection_.Reset();
  for (auto& i : items_) {
    EXPECT_EQ(i->AddRef(), 2u);
    i->Release();
  }
}

// An empty collection must answer the interfaces the type library declares, and answer IMarshal
// and ISupportErrorInfo exactly as its conventions entry says. Error information is supported for
// IACollection and not for IDispatch.
TEST(CollectionConformance, AnswersItsInterfaces) {
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(vexacom::MakeCollection({}, nullptr, &v), S_OK);
  // What the registered type library declares, and the marshaler and error information the
  // library's conventions give the class.
  vxtest::DeclaredInterfaces().Expect(v.pdispVal, "ACollection");
  const vexacom::ClassConventions* c = vexacom::ConventionsOf("ACollection");
  ASSERT_NE(c, nullptr);
  ComPtr<IUnknown> p;
  EXPECT_EQ(SUCCEEDED(v.pdispVal->QueryInterface(IID_IMarshal, p.PutVoid())), c->marshaler);
  ComPtr<ISupportErrorInfo> sei;
  EXPECT_EQ(SUCCEEDED(v.pdispVal->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid())), c->supportErrorInfo);
  if (sei) {
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IACollection), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  }
  VariantClear(&v);
}

}  // namespace
