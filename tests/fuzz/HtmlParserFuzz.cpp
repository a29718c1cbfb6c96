// Feeds arbitrary bytes to the link rewriter. With a handler that keeps every
// link, a page without BASE tags and markers must come out byte for byte;
// reading in short pieces must change nothing; a handler that replaces every
// link must see the same links and write each replacement; a page scanned
// ahead of its decisions, its links released as they are read, must be
// written with the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/JX_parser.h"

namespace {

using quarrion::THtmlParser;
using quarrion::TMemoryStream;

class TChunkedStream : public TMemoryStream {
 public:
  TChunkedStream(std::string_view bytes, int64_t chunk) : TMemoryStream(bytes), chunk_(chunk) {}
  int64_t Read(void* buffer, int64_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, chunk_));
  }

 private:
  int64_t chunk_;
};

struct TResult {
  std::string Output;
  std::string Pieces;
  std::vector<std::string> Seen;  // links, titles and scripts in the order reported
};

TResult Run(std::string_view page, int64_t chunk, bool replace) {
  TResult result;
  THtmlParser parser;
  parser.OnLink = [&](THtmlParser& sender, const std::string& tag, const std::string& attr,
                      const std::string& value, const std::string& text, std::string& newLink, std::string&) {
    result.Seen.push_back("L" + tag + "|" + attr + "|" + value + "|" + text + "|" + sender.BaseHref);
    if (replace) newLink = "{" + value + "}";
  };
  parser.OnTitle = [&](THtmlParser&, std::string_view t) { result.Seen.push_back("T" + std::string(t)); };
  parser.OnScript = [&](THtmlParser&, std::string_view t) { result.Seen.push_back("S" + std::string(t)); };
  parser.OnOutput = [&](THtmlParser&, std::string_view p) { result.Pieces.append(p); };
  TChunkedStream in(page, chunk);
  TMemoryStream out;
  parser.Parse(in, &out);
  result.Output = out.Bytes();
  return result;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != haystack.end();
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "HtmlParserFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);

  const TResult whole = Run(page, INT64_MAX, false);
  Check(whole.Pieces == whole.Output, "OnOutput differs from the output");
  if (!ContainsNoCase(page, "base") && !ContainsNoCase(page, "zjx"))
    Check(whole.Output == page, "identity handler changed the page");
  else
    Check(whole.Output.size() <= page.size(), "identity handler made the page longer");

  const int64_t chunk = size > 0 ? 1 + data[0] % 13 : 1;
  const TResult split = Run(page, chunk, false);
  Check(split.Output == whole.Output, "short reads changed the output");
  Check(split.Seen == whole.Seen, "short reads changed the events");

  const TResult replaced = Run(page, INT64_MAX, true);
  Check(replaced.Seen == whole.Seen, "replacing links changed what was found");
  if (!ContainsNoCase(page, "zjx")) {
    // Every link value is written once, braced, where it stood.
    std::size_t links = 0;
    for (const std::string& s : whole.Seen) links += s[0] == 'L';
    Check(replaced.Output.size() == whole.Output.size() + 2 * links, "replacements not written exactly once");
  }
  quarrion::TPageScan scan;
  TMemoryStream in(page);
  THtmlParser().Scan(in, scan);
  quarrion::TLinkFillers fillers;
  std::size_t links = 0;
  for (const std::string& s : whole.Seen) links += s[0] == 'L';
  Check(scan.Links.size() == links, "a scan found other links");
  for (std::size_t i = 0; i < scan.Links.size(); ++i) {
    fillers.Add("{" + std::string(scan.Links[i].Value) + "}");
    if (i % 3 == 0) scan.Links.Release(i + 1);
  }
  TMemoryStream filled;
  THtmlParser::FillScannedPage(scan, fillers, filled);
  Check(filled.Bytes() == replaced.Output, "a scanned page was written otherwise");
  return 0;
}
