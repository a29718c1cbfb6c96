#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/JX_types.h"

namespace quarrion {
namespace {

TEST(JX_types, ProjectStateTexts) {
  const struct {
    int32_t state;
    const char* text;
  } cases[] = {
      {0, "Idle"},      {1, "Ready"},       {2, "Downloading..."},   {3, "Stopping..."},
      {4, "Stopped"},   {5, "Pausing..."},  {6, "Paused"},           {7, "Completed"},
      {8, "Completed"}, {9, "File Error!"}, {10, "Downloading..."},  {11, ""},
      {127, ""},        {128, "Idle"},      {130, "Downloading..."}, {-128, "Idle"},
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

// A copied item is a copy: its parts and texts change apart from the
// original's, though an unchanged text keeps sharing one set of bytes.
TEST(JX_types, CopiedItemsShareTextsButChangeApart) {
  TDownload a;
  a.Referer = "http://site/page.html";
  a.ErrorText = "Not Found";
  a.Parts[2] = {1, 2, 3};
  TDownload b = a;
  EXPECT_EQ(&a.Referer.str(), &b.Referer.str());
  b.Referer = "http://site/other.html";
  b.ErrorText.clear();
  b.Parts[2].Value1 = 9;
  EXPECT_EQ(a.Referer, "http://site/page.html");
  EXPECT_EQ(b.Referer, "http://site/other.html");
  EXPECT_EQ(a.ErrorText, "Not Found");
  EXPECT_TRUE(b.ErrorText.empty());
  EXPECT_EQ(a.Parts[2].Value1, 1);
  EXPECT_EQ(b.Parts[2].Value1, 9);
  EXPECT_EQ(b.Parts[7].Value3, 0);
}

// Records on several threads copy and drop one shared text at once: its bytes
// stay until the last holder lets go, and a moved text leaves none behind.
TEST(JX_types, SharedTextOutlivesEveryHolderOnAnyThread) {
  TSharedText origin(std::string_view("http://site/page.html"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&origin] {
      for (int i = 0; i < 20000; ++i) {
        TSharedText copy = origin;
        TSharedText moved = std::move(copy);
        if (moved != "http://site/page.html" || !copy.empty()) std::abort();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  TSharedText last = origin;
  origin = "http://site/other.html";
  EXPECT_EQ(last, "http://site/page.html");
  EXPECT_EQ(origin, "http://site/other.html");
  last = std::string_view();
  EXPECT_TRUE(last.empty());
}

}  // namespace
}  // namespace quarrion
