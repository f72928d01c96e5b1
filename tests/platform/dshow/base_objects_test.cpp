// The media graph's base objects: reference counting with and without
// aggregation, media types, and the wave format's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dshow/interfaces.h"
#include "platform/dshow/mediatype.h"
#include "platform/dshow/unknown.h"

namespace {

// An object with one interface of its own, for reference counting.
struct ITestThing : IUnknown {
  virtual int Value() = 0;

 protected:
  // The destructor is protected and non-virtual, so code holding only an ITestThing pointer cannot
  // delete it. The object ends only through Release.
  ~ITestThing() = default;
};
// The value only has to differ from every other interface id queried in these tests.
constexpr IID IID_ITestThing = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

class Thing final : public CUnknown, public ITestThing {
 public:
  // outer goes to CUnknown, which decides whether AddRef, Release and QueryInterface act on this
  // object or on an aggregating owner. destroyed lets a test see the destructor run.
  Thing(IUnknown* outer, bool* destroyed) : CUnknown("thing", outer), destroyed_(destroyed) {}
  ~Thing() override { *destroyed_ = true; }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    // The cast hands out the ITestThing base subobject, whose address differs from the CUnknown
    // base under multiple inheritance.
    if (iid == IID_ITestThing) return GetInterface(static_cast<ITestThing*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }
  int Value() override { return 42; }

 private:
  bool* destroyed_;
};

TEST(Unknown, LastReleaseDestroysAndIdentityIsStable) {
  LONG before = CBaseObject::ObjectsActive();
  bool destroyed = false;
  auto* t = new Thing(nullptr, &destroyed);
  // The reference counts run as follows: NonDelegatingAddRef makes 1, the ITestThing query 2, u1 3
  // and u2 4. The releases then return 3, 2, 1 and 0, and only the last one destroys the object.
  t->NonDelegatingAddRef();
  EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
  ITestThing* thing = nullptr;
  ASSERT_EQ(t->QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&thing)), S_OK);
  EXPECT_EQ(thing->Value(), 42);
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  ASSERT_EQ(thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
  ASSERT_EQ(t->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
  // Asking for IUnknown through either interface must give one pointer, because that pointer is
  // the object's identity.
  EXPECT_EQ(u1, u2);
  // none starts non-null so that the failed query is seen to clear it.
  void* none = &destroyed;
  EXPECT_EQ(t->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(u1->Release(), 3u);
  EXPECT_EQ(u2->Release(), 2u);
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(t->Release(), 0u);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

// An outer object that aggregates a Thing: the Thing's interfaces count
// references on the outer object, and the outer holds the inner's own
// IUnknown.
class Outer final : public CUnknown {
 public:
  Outer(bool* innerDestroyed, bool* outerDestroyed)
      : CUnknown("outer", nullptr), destroyed_(outerDestroyed) {
    // GetOwner() is passed as the outer object, so the Thing's delegating calls count references
    // on this Outer. The Thing's own non-delegating IUnknown is kept and held with one reference.
    inner_ = new Thing(GetOwner(), innerDestroyed);
    innerUnknown_ = inner_->InnerUnknown();
    innerUnknown_->AddRef();
  }
  ~Outer() override {
    // This releases the only reference on the inner object's own count, which is what destroys the
    // Thing.
    innerUnknown_->Release();
    *destroyed_ = true;
  }
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    // ITestThing is answered by the inner object, but the interface it returns delegates AddRef
    // and Release to this Outer.
    if (iid == IID_ITestThing) return innerUnknown_->QueryInterface(iid, object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }

 private:
  Thing* inner_;
  IUnknown* innerUnknown_;
  bool* destroyed_;
};

TEST(Unknown, AggregatedInterfacesDelegateToTheOuterObject) {
  bool innerGone = false, outerGone = false;
  auto* outer = new Outer(&innerGone, &outerGone);
  IUnknown* o = nullptr;
  // Every reference here lands on the outer count. o makes 1, thing 2 and back 3, then the
  // releases take it back to 2, 1 and 0. The last release, through thing, destroys the Outer,
  // whose destructor then destroys the Thing.
  ASSERT_EQ(outer->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&o)), S_OK);
  ITestThing* thing = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&thing)), S_OK);
  EXPECT_EQ(thing->Value(), 42);
  // The inner interface's QueryInterface reaches the outer's identity.
  IUnknown* back = nullptr;
  ASSERT_EQ(thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, o);
  back->Release();
  o->Release();
  EXPECT_FALSE(outerGone);
  thing->Release();  // the last reference, counted on the outer object
  EXPECT_TRUE(outerGone);
  EXPECT_TRUE(innerGone);
}

TEST(MediaType, CopiesOwnTheirFormatBlock) {
  CMediaType a(&MEDIATYPE_Audio);
  a.SetSubtype(&MEDIASUBTYPE_PCM);
  a.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  ASSERT_TRUE(a.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf));
  // The copy must compare equal yet hold its own format buffer. Changing the copy's first byte
  // must not reach the original, and the two must then compare unequal.
  CMediaType b(a);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.Format(), b.Format());
  b.Format()[0] = 9;
  EXPECT_FALSE(a == b);
  // CreateMediaType allocates a separate type whose format length is the 18 bytes of the wave
  // format. It must be freed with DeleteMediaType.
  AM_MEDIA_TYPE* c = CreateMediaType(&a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cbFormat, 18u);
  EXPECT_EQ(std::memcmp(c->pbFormat, &wf, sizeof wf), 0);
  DeleteMediaType(c);
  b = a;
  EXPECT_TRUE(a == b);
  // Shrinking the format buffer to 4 bytes keeps the first 4 bytes of the old contents.
  b.ReallocFormatBuffer(4);
  EXPECT_EQ(b.FormatLength(), 4u);
  EXPECT_EQ(std::memcmp(b.Format(), &wf, 4), 0);
}

TEST(MediaType, PartialTypesMatchAsWildcards) {
  CMediaType full(&MEDIATYPE_Audio);
  full.SetSubtype(&MEDIASUBTYPE_PCM);
  full.SetFormatType(&FORMAT_WaveFormatEx);
  EXPECT_FALSE(full.IsPartiallySpecified());
  // A default-constructed type has no major type set, which makes it partial. Its unset fields
  // match anything.
  CMediaType any;
  EXPECT_TRUE(any.IsPartiallySpecified());
  EXPECT_TRUE(full.MatchesPartial(&any));
  CMediaType audio(&MEDIATYPE_Audio);
  EXPECT_TRUE(full.MatchesPartial(&audio));
  CMediaType stream(&MEDIATYPE_Stream);
  EXPECT_FALSE(full.MatchesPartial(&stream));
  CMediaType otherFormat(full);
  // FORMAT_None differs from the full type's format type, so the copy no longer matches even
  // though both are fully specified.
  otherFormat.SetFormatType(&FORMAT_None);
  EXPECT_FALSE(full.MatchesPartial(&otherFormat));
}

TEST(Layout, WaveFormatIsEighteenPackedBytes) {
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  BYTE raw[18];
  std::memcpy(raw, &wf, sizeof raw);
  // The fields are little-endian with no padding. For example, 44100 is 0xAC44, giving bytes 44
  // AC, and 176400 is 0x2B110, giving bytes 10 B1 02 00.
  const BYTE expected[18] = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 0, 0};
  EXPECT_EQ(std::memcmp(raw, expected, sizeof raw), 0);
}

}  // namespace
