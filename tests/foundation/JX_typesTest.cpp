#include "foundation/JX_types.h"

#include <gtest/gtest.h>

namespace quarrion {
namespace {

TEST(JX_types, ProjectStateTexts) {
  const struct {
    int32_t state;
    const char* text;
  } cases[] = {
      {0, "Idle"},        {1, "Ready"},       {2, "Downloading..."}, {3, "Stopping..."},
      {4, "Stopped"},     {5, "Pausing..."},  {6, "Paused"},         {7, "Completed"},
      {8, "Completed"},   {9, "File Error!"}, {10, "Downloading..."}, {11, ""},
      {127, ""},          {128, "Idle"},      {130, "Downloading..."}, {-128, "Idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadStatusToText(c.state), c.text) << c.state;
}

TEST(JX_types, NewDownloadIsZeroButUnknownSize) {
  const TDownload d;
  EXPECT_EQ(d.Size, -1);
  EXPECT_EQ(d.Flags, 0u);
  EXPECT_EQ(d.Received, 0);
  EXPECT_EQ(d.PartCount, 0);
  EXPECT_TRUE(d.Url.empty());
  EXPECT_EQ(d.Link, nullptr);
  for (const auto& p : d.Parts) EXPECT_EQ(p.Value1 | p.Value2 | p.Value3, 0);
}

}  // namespace
}  // namespace quarrion
