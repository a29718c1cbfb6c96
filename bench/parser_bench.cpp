// parser-bench: how fast the link rewriter tokenises and rewrites pages, in
// MB of page per second of one thread, without the disk or the network.
//   parser-bench [--rounds N] [--max-mb M] [PATH...]
// PATH: HTML files or folders searched for *.html / *.htm (default: the
// libstdc++ documentation tree Debian ships). The pages are read into memory
// first (at most M MB, default 48, every k-th page of a bigger tree), then each round takes every page
// through
//   scan+fill: Scan, then FillScannedPage with every link kept, the way the
//              page workers do it;
//   parse:     Parse with a link handler that keeps every link, into memory.
// The best round of N (default 5) is printed for each, with pages and links.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/JX_parser.h"

namespace {

using namespace quarrion;
namespace fs = std::filesystem;

// Counts what is written and keeps none of it.
class TCountingStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    bytes_ += count;
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return bytes_; }
  int64_t Size() override { return bytes_; }
  bool SetSize(int64_t) override { return true; }
  int64_t Bytes() const { return bytes_; }

 private:
  int64_t bytes_ = 0;
};

// Reads a page held elsewhere, so that no round pays for a copy of it.
class TViewStream : public TStream {
 public:
  explicit TViewStream(std::string_view bytes) : bytes_(bytes) {}
  int64_t Read(void* buffer, int64_t count) override {
    const std::size_t n =
        std::min(bytes_.size() - pos_, static_cast<std::size_t>(std::max<int64_t>(count, 0)));
    std::copy_n(bytes_.data() + pos_, n, static_cast<char*>(buffer));
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0
                         : origin == TSeekOrigin::Current ? static_cast<int64_t>(pos_)
                                                          : static_cast<int64_t>(bytes_.size());
    pos_ =
        static_cast<std::size_t>(std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(bytes_.size())));
    return static_cast<int64_t>(pos_);
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  bool SetSize(int64_t) override { return false; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool IsPage(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".html" || ext == ".htm";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::size_t maxBytes = 48u << 20;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--max-mb" && i + 1 < argc) {
      maxBytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))) << 20;
    } else if (a == "--help" || a.starts_with("--")) {
      std::fprintf(stderr, "usage: parser-bench [--rounds N] [--max-mb M] [PATH...]\n");
      return a == "--help" ? 0 : 2;
    } else {
      roots.emplace_back(a);
    }
  }
  if (roots.empty()) roots.emplace_back("/usr/share/doc/gcc-12-base/libstdc++");

  std::vector<fs::path> files;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      files.push_back(root);
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && IsPage(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  // Every k-th page, so that a tree bigger than the limit is still sampled across.
  std::size_t all = 0;
  for (const fs::path& f : files) {
    std::error_code ec;
    all += static_cast<std::size_t>(fs::file_size(f, ec));
  }
  const std::size_t stride = std::max<std::size_t>(1, (all + maxBytes - 1) / maxBytes);
  std::vector<std::string> pages;
  std::size_t total = 0;
  for (std::size_t i = 0; i < files.size() && total < maxBytes; i += stride) {
    pages.push_back(ReadFile(files[i]));
    total += pages.back().size();
  }
  if (pages.empty()) {
    std::fprintf(stderr, "parser-bench: no pages found\n");
    return 2;
  }

  double bestScan = 1e30, bestParse = 1e30;
  std::size_t links = 0;
  int64_t written = 0;
  for (int r = 0; r < rounds; ++r) {
    links = 0;
    written = 0;
    auto start = std::chrono::steady_clock::now();
    for (const std::string& page : pages) {
      TViewStream in(page);
      TPageScan scan;
      THtmlParser().Scan(in, scan);
      links += scan.Links.size();
      TCountingStream out;
      THtmlParser::FillScannedPage(scan, std::vector<std::string>(), out);
      written += out.Bytes();
    }
    bestScan = std::min(bestScan, Seconds(start));

    start = std::chrono::steady_clock::now();
    for (const std::string& page : pages) {
      THtmlParser parser;
      parser.OnLink = [](THtmlParser&, const std::string&, const std::string&, const std::string&,
                         const std::string&, std::string&, std::string&) {};
      TViewStream in(page);
      TCountingStream out;
      parser.Parse(in, &out);
    }
    bestParse = std::min(bestParse, Seconds(start));
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("pages=%zu bytes=%zu links=%zu written=%lld rounds=%d\n", pages.size(), total, links,
              static_cast<long long>(written), rounds);
  std::printf("scan+fill: %.3f s  %.1f MB/s\n", bestScan, mb / bestScan);
  std::printf("parse:     %.3f s  %.1f MB/s\n", bestParse, mb / bestParse);
  return 0;
}
