// Whole-file reads for tests that compare what was saved with what was
// served; one copy so every test reads bytes the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

// The file's bytes, or an empty string when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name of a file that shows up in `folder`, other than those in `known`,
// while `write` runs again and again (at most 20 seconds): how a test catches
// the short-lived new file of a save. "" when none was seen.
inline std::string NameSeenWhile(const std::string& folder, const std::set<std::string>& known,
                                 const std::function<void()>& write) {
  std::mutex lock;  // guards seen
  std::string seen;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (known.count(name) == 0) {
          std::lock_guard<std::mutex> guard(lock);
          seen = name;
          stop = true;
        }
      }
      std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop.load() && std::chrono::steady_clock::now() < deadline) write();
  stop = true;
  watcher.join();
  return seen;
}

// Everything below `root` as it stands: each file's bytes, each link's
// target ("-> " and the target) and each folder ("/"), by the path below
// `root`. Two snapshots that compare equal are the same tree byte for byte.
inline std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string below = it->path().lexically_relative(root).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[below] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[below] = "/";
    } else {
      tree[below] = ReadFile(it->path().string());
    }
  }
  return tree;
}

}  // namespace testsupport
