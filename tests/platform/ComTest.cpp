/*
 * Checks the COM helpers: GUIDs parsed from and written to the braced registry text, and BSTR
 * strings that carry their own length, so embedded NULs survive.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Com.h"

namespace platform {
namespace {

TEST(ComTest, GuidsReadAndWriteInTheRegistryForm) {
  // Parsing accepts lower and mixed case hex, while GuidToString writes upper case, so the round
  // trip below compares GUIDs, not text.
  constexpr GUID g = GuidOf("{3b392b55-EB16-4018-835c-5F5443D8AB22}");
  EXPECT_EQ(g.Data1, 0x3B392B55u);
  EXPECT_EQ(g.Data2, 0xEB16u);
  EXPECT_EQ(g.Data3, 0x4018u);
  // Data4 holds the last sixteen hex digits as eight bytes in text order: 835C supplies 0x83
  // first, and the final 22 ends the array.
  EXPECT_EQ(g.Data4[0], 0x83u);
  EXPECT_EQ(g.Data4[7], 0x22u);
  EXPECT_EQ(GuidToString(g), "{3B392B55-EB16-4018-835C-5F5443D8AB22}");
  EXPECT_EQ(ParseGuid(GuidToString(g)), g);
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");

  // Each rejected text breaks one rule: empty, no braces, a digit short, a digit over, a wrong
  // separator, a non-hex digit, a leading space, or a dash moved.
  for (const char* bad : {"", "3B392B55-EB16-4018-835C-5F5443D8AB22", "{3B392B55-EB16-4018-835C-5F5443D8AB2}",
                          "{3B392B55-EB16-4018-835C-5F5443D8AB222}", "{3B392B55-EB16-4018-835C+5F5443D8AB22}",
                          "{3B392B55-EB16-4018-835C-5F5443D8AB2G}", " {3B392B55-EB16-4018-835C-5F5443D8AB22}",
                          "{3B392B55EB16-4018-835C-5F5443D8AB22-}"}) {
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
  }
}

TEST(ComTest, StringsKeepTheirLengthWithEmbeddedNuls) {
  // Eight bytes with a NUL, CR LF and quotes; the length constructor keeps what a C string would
  // cut off at the NUL.
  const std::string bytes("a\0b\r\n\"c\"", 8);
  BSTR text = SysAllocString(bytes);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 8u);
  EXPECT_EQ(BstrToString(text), bytes);
  // A terminator still follows the counted characters.
  EXPECT_EQ(text[8], '\0');

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  EXPECT_EQ(VariantClear(&v), S_OK);  // frees the string (the sanitizer sees a leak otherwise)
  EXPECT_EQ(v.vt, VT_EMPTY);

  // A null BSTR reads as empty and of length zero.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(BstrToString(nullptr), "");
  BSTR zeros = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(BstrToString(zeros), std::string(3, '\0'));
  SysFreeString(zeros);
}

}  // namespace
}  // namespace platform
