// The process-wide cookie store: empty until filled, matched by host and path.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/CookieStore.h"

namespace platform {
namespace {

class CookieStoreTest : public ::testing::Test {
 protected:
  // Clearing before and after each test keeps the shared store from carrying cookies from one test
  // into the next.
  void SetUp() override { InternetClearCookies(); }
  void TearDown() override { InternetClearCookies(); }
};

TEST_F(CookieStoreTest, EmptyUntilFilled) {
  // Even text that is no URL gives an empty answer rather than failing.
  EXPECT_EQ(InternetGetCookie("http://127.0.0.1/"), "");
  EXPECT_EQ(InternetGetCookie("not an address"), "");
}

TEST_F(CookieStoreTest, MatchesHostIgnoringCaseAndPortAndPathPrefix) {
  // The host is stored without case or port, and the page path /a/b.html does not limit the
  // cookie: it is sent for the root as well.
  InternetSetCookie("http://Example.test:8080/a/b.html", "sid", "1");
  // The fourth argument limits this cookie to paths under /private/.
  InternetSetCookie("http://example.test/", "area", "x", "/private/");
  InternetSetCookie("http://other.test/", "no", "0");
  struct Case {
    const char* url;
    const char* cookies;
  };
  // Credentials, query and port are ignored, /privatex is not under /private/, the scheme does not
  // matter, and a host that merely begins with example.test is another host; matches are joined
  // with "; ".
  const std::vector<Case> cases = {
      {"http://example.test/", "sid=1"},
      {"http://user:pw@EXAMPLE.test:81/private/page?q=1", "sid=1; area=x"},
      {"http://example.test/privatex", "sid=1"},
      {"ftp://example.test/private/f", "sid=1; area=x"},
      {"http://example.test.evil/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InternetGetCookie(c.url), c.cookies) << c.url;
}

TEST_F(CookieStoreTest, SameHostPathAndNameReplacesTheValue) {
  InternetSetCookie("http://h.test/", "a", "1");
  InternetSetCookie("http://h.test/", "a", "2");
  // An empty name is dropped, so only a=2 remains.
  InternetSetCookie("http://h.test/", "", "ignored");
  EXPECT_EQ(InternetGetCookie("http://h.test/x"), "a=2");
}

// Each thread keeps writing its own name; the length check shows no name was stored twice, and
// each search shows every name kept its last value, 199.
TEST_F(CookieStoreTest, UsableFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        InternetSetCookie("http://h.test/", "c" + std::to_string(t), std::to_string(i));
        (void)InternetGetCookie("http://h.test/");
      }
    });
  for (auto& thread : threads) thread.join();
  const std::string all = InternetGetCookie("http://h.test/");
  EXPECT_EQ(all.size(), std::string("c0=199; c1=199; c2=199; c3=199").size()) << all;
  for (int t = 0; t < 4; ++t) EXPECT_NE(all.find("c" + std::to_string(t) + "=199"), std::string::npos) << all;
}

}  // namespace
}  // namespace platform
