// The component object layer: GUID text forms and counted strings.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/com.h"
#include "platform/dshow/interfaces.h"

namespace {

// The fourth group "9265" fills the first two bytes of Data4, so Data4[0] is 0x92, and the last
// byte comes from the text's final two digits.
TEST(Guid, FormatsBracedUpperCaseAndParsesBack) {
  const char* text = "{F607776E-2101-491A-9265-9F7CB67C6BBB}";
  GUID g;
  ASSERT_TRUE(ParseGuid(text, &g));
  EXPECT_EQ(g.Data1, 0xF607776Eu);
  EXPECT_EQ(g.Data2, 0x2101);
  EXPECT_EQ(g.Data3, 0x491A);
  EXPECT_EQ(g.Data4[0], 0x92);
  EXPECT_EQ(g.Data4[7], 0xBB);
  EXPECT_EQ(GuidToString(g), text);
  GUID lower;
  // Lower-case hex parses to the same GUID, but GuidToString writes upper case, so the two are
  // compared as GUIDs and not as text.
  ASSERT_TRUE(ParseGuid("{f607776e-2101-491a-9265-9f7cb67c6bbb}", &lower));
  EXPECT_EQ(lower, g);
  EXPECT_EQ(GuidToString(MEDIATYPE_Stream), "{E436EB83-524F-11CE-9F53-0020AF0BA770}");
}

TEST(Guid, RefusesMalformedText) {
  GUID g = MEDIATYPE_Audio;
  // Each bad string breaks one rule: it is empty, has no braces, is a digit short or long, has an
  // underscore for a hyphen, has a non-hex letter, or is a plain word.
  for (const char* bad : {"", "F607776E-2101-491A-9265-9F7CB67C6BBB",
                          "{F607776E-2101-491A-9265-9F7CB67C6BB}",
                          "{F607776E-2101-491A-9265-9F7CB67C6BBBB}",
                          "{F607776E_2101-491A-9265-9F7CB67C6BBB}",
                          "{F607776G-2101-491A-9265-9F7CB67C6BBB}", "Extensions"}) {
    EXPECT_FALSE(ParseGuid(bad, &g)) << bad;
  }
  EXPECT_EQ(g, MEDIATYPE_Audio);  // untouched by a failed parse
}

TEST(Guid, StringFromGuid2NeedsRoomForTheTerminator) {
  OLECHAR buf[39];
  // The braced text is 38 characters, so a count of 38 leaves no room for the terminator and
  // yields 0, while 39 returns 39.
  EXPECT_EQ(StringFromGUID2(CLSID_AsyncReader, buf, 38), 0);
  ASSERT_EQ(StringFromGUID2(CLSID_AsyncReader, buf, 39), 39);
  EXPECT_EQ(NarrowFromWide(buf), "{E436EBB5-524F-11CE-9F53-0020AF0BA770}");
}

TEST(Strings, BstrKeepsLengthAndText) {
  BSTR s = SysAllocString(u"Hello, world!!!");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 15u);
  EXPECT_EQ(std::u16string(s), u"Hello, world!!!");
  SysFreeString(s);
  // With no source text, a length of 3 still puts the terminator at index 3.
  BSTR z = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[3], 0);
  SysFreeString(z);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Strings, WideHelpersConvertAndTruncate) {
  EXPECT_EQ(NarrowFromWide(u"Input"), "Input");
  // é and € come out as two- and three-byte UTF-8 sequences.
  EXPECT_EQ(NarrowFromWide(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(WideFromAscii("Output"), u"Output");
  WCHAR out[4];
  // A room of 4 keeps three characters and the terminator.
  WideCopy(out, 4, u"abcdef");
  EXPECT_EQ(std::u16string(out), u"abc");
}

}  // namespace
