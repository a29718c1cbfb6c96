#include <gtest/gtest.h>

#include <string>

#include "net/Base64Util.h"
#include "support/AuthVectors.h"

namespace quarrion {
namespace {

TEST(Base64Util, EncodesAndDecodesTheStandardExamples) {
  const auto vectors = testsupport::LoadAuthVectors("base64");
  ASSERT_GE(vectors.size(), 7u) << testsupport::AuthVectorsPath();
  for (const auto& v : vectors) {
    ASSERT_FALSE(v.Fields.empty());
    const std::string& text = v.Fields[0];
    const std::string encoded = v.Fields.size() > 1 ? v.Fields[1] : std::string();
    EXPECT_EQ(Base64Encode(text), encoded) << '"' << text << '"';
    EXPECT_EQ(Base64Decode(encoded), text) << encoded;
    EXPECT_EQ(Base64Encode(text).size() % 4, 0u);
  }
}

TEST(Base64Util, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 1 + len / 16) {
    const std::string text = all.substr(all.size() - len);
    const auto decoded = Base64TryDecode(Base64Encode(text));
    ASSERT_TRUE(decoded.has_value()) << len;
    EXPECT_EQ(*decoded, text) << len;
  }
}

TEST(Base64Util, AcceptsAFinalGroupWithoutItsPadding) {
  EXPECT_EQ(Base64TryDecode("Zg"), std::optional<std::string>("f"));
  EXPECT_EQ(Base64TryDecode("Zm8"), std::optional<std::string>("fo"));
  EXPECT_EQ(Base64TryDecode("Zm9vYg"), std::optional<std::string>("foob"));
}

TEST(Base64Util, RefusesMalformedTextAsAWhole) {
  const std::string cases[] = {
      "Z",      // a single character cannot make a byte
      "Zm9vY",  // the same at the end of a longer text
      "Zg=",    // padding that does not close a group of four
      "=",
      "==",
      "Zm9v====",  // padding alone, or too much of it
      "Zg==Zg==",  // padding in the middle
      "=Zg=",
      "Zm=v",  // "=" before data
      "Zm9v\r\n",
      "Zm 9v",
      "Zm9v\tYg==",  // line breaks and blanks are not skipped
      "Zm9v!A==",
      "Zm9-",                   // characters of other alphabets
      "Zm9\xFF",                // a byte above 127
      std::string("Zm\0v", 4),  // NUL
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(Base64TryDecode(text).has_value()) << testsupport::BytesToHex(text);
    EXPECT_EQ(Base64Decode(text), "") << testsupport::BytesToHex(text);
  }
}

TEST(Base64Util, HttpEncoderWritesUuencodeOrBase64ByMode) {
  EXPECT_EQ(EncodeString(1, "Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(EncodeString(2, "fo"), "Zm8=");
  // Mode 0: a length character, then the grave accent for every 0 value.
  EXPECT_EQ(EncodeString(0, "Cat"), "#0V%T");
  EXPECT_EQ(EncodeString(0, std::string(1, '\0')), "!````");
  EXPECT_EQ(EncodeString(0, "ab"), "\"86(`");
  EXPECT_EQ(EncodeString(0, ""), "`");
}

}  // namespace
}  // namespace quarrion
