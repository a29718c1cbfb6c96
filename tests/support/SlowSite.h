// A small site on loopback whose one slow page answers only while the test
// lets it, so that a run of it lasts as long as the test wants: a start page
// with links to a.html, b.html and slow.html. Every request is counted by
// its path. Stops on destruction, letting the slow page go first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/HttpScript.h"
#include "support/LoopbackServers.h"

namespace testsupport {

class TSlowSite {
 public:
  TSlowSite() : server_([this](TConn& conn) { Serve(conn); }) {}
  ~TSlowSite() { Hold(false); }
  TSlowSite(const TSlowSite&) = delete;
  TSlowSite& operator=(const TSlowSite&) = delete;

  uint16_t Port() const { return server_.Port(); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  // Where a project folder (with its trailing "/") keeps the site's pages.
  std::string Mirror(const std::string& projectFolder) const {
    return projectFolder + "127.0.0.1@" + std::to_string(server_.Port()) + "/";
  }
  // While held, slow.html answers nothing.
  void Hold(bool held) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      held_ = held;
    }
    changed_.notify_all();
  }
  int Requests(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
  }

 private:
  void Serve(TConn& conn) {
    std::string request;
    if (!ReadHttpRequest(conn, request)) return;
    const std::string target = RequestTarget(request);
    {
      std::unique_lock<std::mutex> guard(lock_);
      ++requests_[target];
      if (target == "/slow.html") changed_.wait_for(guard, std::chrono::seconds(60), [&] { return !held_; });
    }
    static const std::map<std::string, std::string> kPages = {
        {"/index.html", "<a href=\"a.html\">a</a> <a href=\"b.html\">b</a> <a href=\"slow.html\">s</a>"},
        {"/a.html", "<p>a</p>"},
        {"/b.html", "<p>b</p>"},
        {"/slow.html", "<p>slow</p>"},
    };
    const auto page = kPages.find(target);
    conn.Send(page == kPages.end()
                  ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                  : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(page->second.size()) + "\r\nConnection: close\r\n\r\n" + page->second);
    conn.Close();
  }

  mutable std::mutex lock_;  // guards held_ and requests_
  std::condition_variable changed_;
  bool held_ = false;
  std::map<std::string, int> requests_;
  TLoopbackServer server_;
};

}  // namespace testsupport
