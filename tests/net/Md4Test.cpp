/*
 * Checks the MD4 digest in three ways: table vectors through MD4String, equal results however the
 * input is split across the streaming Init, Update and Final calls, and a context that refuses use
 * before MD4Init or after MD4Final until it is initialised again.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/Md4.h"
#include "support/AuthVectors.h"

namespace quarrion {
namespace {

using testsupport::BytesToHex;

// Finalises the context and returns the 16 raw digest bytes, the same form MD4String returns, so
// the two can be compared directly.
std::string Digest(TMD4Context& context) {
  TMD4Digest digest;
  MD4Final(context, digest);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

TEST(Md4, GivesTheTestSuiteDigests) {
  const auto vectors = testsupport::LoadAuthVectors("md4");
  ASSERT_GE(vectors.size(), 7u) << testsupport::AuthVectorsPath();
  for (const auto& v : vectors) {
    ASSERT_EQ(v.Fields.size(), 2u);
    EXPECT_EQ(BytesToHex(MD4String(v.Fields[0])), v.Fields[1]) << '"' << v.Fields[0] << '"';
  }
}

TEST(Md4, DigestDoesNotDependOnHowTheDataIsSplit) {
  // Long enough to fill one block and end in the second.
  const std::string message =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  const std::string whole = MD4String(message);
  // The cut runs from 0 to 80 inclusive, so an empty first piece and an empty second piece are
  // also fed.
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    TMD4Context context;
    MD4Init(context);
    MD4UpdateStr(context, message.substr(0, cut));
    MD4Update(context, message.data() + cut, message.size() - cut);
    EXPECT_EQ(Digest(context), whole) << "cut at " << cut;
  }
  // Byte by byte through every padding boundary (55, 56, 63, 64 bytes and on).
  for (std::size_t len = 50; len <= 130; ++len) {
    // At 56 bytes the length no longer fits after the padding byte, so the padding spills into one
    // more block. Lengths 119 and 120 repeat that edge one block later.
    const std::string text(len, 'x');
    TMD4Context context;
    MD4Init(context);
    for (const char ch : text) MD4Update(context, &ch, 1);
    EXPECT_EQ(Digest(context), MD4String(text)) << len;
  }
}

TEST(Md4, ContextThatIsNotInitialisedRaises) {
  TMD4Context fresh;
  EXPECT_THROW(MD4UpdateStr(fresh, "abc"), MD4Exception);
  TMD4Digest digest;
  EXPECT_THROW(MD4Final(fresh, digest), MD4Exception);

  TMD4Context used;
  MD4Init(used);
  MD4UpdateStr(used, "abc");
  MD4Final(used, digest);
  EXPECT_FALSE(used.Initialized);
  try {
    MD4UpdateStr(used, "more");
    FAIL() << "update after final was accepted";
  } catch (const MD4Exception& e) {
    EXPECT_STREQ(e.what(), "MD4 not initialized");
  }
  EXPECT_THROW(MD4Final(used, digest), MD4Exception);

  // A new init makes it usable again, from scratch.
  MD4Init(used);
  MD4UpdateStr(used, "abc");
  EXPECT_EQ(BytesToHex(Digest(used)), "a448017aaf21d8525fc10ae87aa6729d");
}

}  // namespace
}  // namespace quarrion
