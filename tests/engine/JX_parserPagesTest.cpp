// The link rewriter against recorded results: real pages (cut small), pages
// made to hit every odd corner, and generated pages past every bound. Each
// page goes through the four ways the engine uses the tokenizer (keep every
// link, replace with markers, read markers back, scan then fill) and the
// transcript of what was offered and written must match the one recorded in
// tests/fixtures/pages/expected. The tokenizer can thus be rewritten for speed
// and still be proved to find and write exactly what it did.
//
// QUARRION_RECORD_PAGES=1 writes the transcripts instead of comparing them:
// only for a deliberate change of behaviour, never to make a failure go away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/JX_parser.h"
#include "support/ChunkedStream.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;

const fs::path kPages = fs::path(QUARRION_FIXTURES_DIR) / "pages";

using testsupport::TChunkedStream;

// Printable ASCII as it is, everything else as an escape: a transcript is
// plain text whatever bytes the page holds.
std::string Escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

uint64_t Hash(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// The output, one transcript line per line of the page, or (for a big
// generated page) its length and hash.
bool gHashOutput = false;
void AddOutput(std::ostringstream& t, std::string_view output) {
  t << "output " << output.size() << " bytes";
  if (gHashOutput) {
    t << ", hash " << std::hex << Hash(output) << std::dec << "\n";
    return;
  }
  t << "\n";
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    const std::size_t take = nl == std::string_view::npos ? output.size() : nl + 1;
    t << "| " << Escape(output.substr(0, take)) << "\n";
    output.remove_prefix(take);
  }
}

std::string LinkLine(std::string_view tag, std::string_view attr, std::string_view value,
                     std::string_view text, std::string_view base) {
  return "link " + Escape(tag) + " " + Escape(attr) + " [" + Escape(value) + "] text [" + Escape(text) +
         "] base [" + Escape(base) + "]";
}

// What each way of running the tokenizer offers and writes, for a page read
// in reads of at most `chunk` bytes.
std::string Transcript(std::string_view page, int64_t chunk) {
  std::ostringstream t;
  const auto bindTexts = [&t](THtmlParser& parser) {
    parser.OnTitle = [&t](THtmlParser&, std::string_view s) { t << "title [" << Escape(s) << "]\n"; };
    parser.OnScript = [&t](THtmlParser&, std::string_view s) { t << "script [" << Escape(s) << "]\n"; };
  };

  {
    t << "== every link kept\n";
    THtmlParser parser;
    bindTexts(parser);
    parser.OnLink = [&t](THtmlParser& p, const std::string& tag, const std::string& attr,
                         const std::string& value, const std::string& text, std::string&,
                         std::string&) { t << LinkLine(tag, attr, value, text, p.BaseHref) << "\n"; };
    std::string pieces;
    parser.OnOutput = [&pieces](THtmlParser&, std::string_view p) { pieces.append(p); };
    TChunkedStream in(page, chunk);
    TMemoryStream out;
    parser.Parse(in, &out);
    AddOutput(t, out.Bytes());
    if (pieces != out.Bytes()) t << "OnOutput differs from the output\n";
    t << "base after the page [" << Escape(parser.BaseHref) << "]\n";
  }
  {
    t << "== links replaced, markers written\n";
    THtmlParser parser;
    parser.WriteMarkers = true;
    int n = 0;
    parser.OnLink = [&t, &n](THtmlParser&, const std::string&, const std::string&, const std::string& value,
                             const std::string&, std::string& newLink, std::string& marker) {
      // Some kept, some replaced; some with a marker, some without.
      if (n % 2 == 1) newLink = "{" + value + "}";
      if (n % 3 != 0) marker = "m" + std::to_string(n);
      t << "link " << n << "\n";
      ++n;
    };
    TChunkedStream in(page, chunk);
    TMemoryStream out;
    parser.Parse(in, &out);
    AddOutput(t, out.Bytes());
  }
  {
    t << "== markers read back\n";
    THtmlParser parser;
    parser.OnLinkMarked = [&t](THtmlParser& p, const std::string& tag, const std::string& attr,
                               const std::string& value, const std::string& text, const std::string& marker,
                               std::string& newLink) {
      t << LinkLine(tag, attr, value, text, p.BaseHref) << " marker [" << Escape(marker) << "] as ["
        << Escape(p.MarkerName) << "]\n";
      newLink = "<" + value + ">";
    };
    TChunkedStream in(page, chunk);
    TMemoryStream out;
    parser.Parse(in, &out);
    AddOutput(t, out.Bytes());
  }
  {
    t << "== scanned, then filled\n";
    THtmlParser parser;
    TChunkedStream in(page, chunk);
    TPageScan scan;
    parser.Scan(in, scan);
    t << "complete " << scan.Complete << " text " << scan.TextSize << " bytes\n";
    TLinkFillers fillers;
    std::size_t title = 0;
    for (std::size_t i = 0; i <= scan.Links.size(); ++i) {
      for (; title < scan.Titles.size() && scan.Titles[title].LinksBefore == i; ++title)
        t << "title [" << Escape(scan.Titles[title].Text) << "]\n";
      if (i == scan.Links.size()) break;
      const TScannedLink l = scan.Links[i];
      t << LinkLine(l.TagName, l.AttrName, l.Value, l.LinkText, l.BaseHref) << " hole " << l.Hole << "\n";
      fillers.Add("{" + std::string(l.Value) + "}");
    }
    TMemoryStream out;
    THtmlParser::FillScannedPage(scan, fillers, out);
    AddOutput(t, out.Bytes());
  }
  return t.str();
}

// A line too long to read is kept as its length and a hash.
std::vector<std::string> Lines(const std::string& transcript) {
  std::vector<std::string> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 600) {
      std::ostringstream s;
      s << "# " << line.size() << " bytes, hash " << std::hex << Hash(line);
      line = s.str();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The transcript of `page` matches the recorded one, and reading the page in
// short pieces changes nothing.
void ExpectAsRecorded(const std::string& name, const std::string& page, bool hashOutput = false) {
  SCOPED_TRACE(name);
  gHashOutput = hashOutput;
  const std::vector<std::string> actual = Lines(Transcript(page, INT64_MAX));
  const fs::path expectedPath = kPages / "expected" / (name + ".txt");
  if (std::getenv("QUARRION_RECORD_PAGES") != nullptr) {
    fs::create_directories(expectedPath.parent_path());
    std::ofstream out(expectedPath, std::ios::binary);
    for (const std::string& line : actual) out << line << "\n";
  }
  ASSERT_TRUE(fs::exists(expectedPath)) << expectedPath;
  const std::vector<std::string> expected = Lines(ReadFile(expectedPath));
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string a = i < actual.size() ? actual[i] : "(nothing)";
    const std::string e = i < expected.size() ? expected[i] : "(nothing)";
    ASSERT_EQ(a, e) << "first difference at transcript line " << i + 1;
  }
  for (const int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{4099}}) {
    if (chunk == 1 && page.size() > 64 * 1024) continue;
    EXPECT_EQ(Lines(Transcript(page, chunk)), actual) << "read in pieces of " << chunk;
  }
}

TEST(HtmlParserPages, RealAndHandMadePagesComeOutAsRecorded) {
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(kPages))
    if (entry.path().extension() == ".html") pages.push_back(entry.path());
  std::sort(pages.begin(), pages.end());
  ASSERT_GE(pages.size(), 10u);
  for (const fs::path& page : pages) ExpectAsRecorded(page.stem().string(), ReadFile(page));
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s.append(piece);
  return s;
}

// Tag soup from the pieces the tokenizer reacts to, the same for every run.
std::string Soup(uint32_t seed, std::size_t size) {
  static const std::vector<std::string_view> kPieces = {
      "<",         ">",     "a",           " href",      "=",
      "\"",        "'",     " ",           "<!--",       "-->",
      "--!>",      "<!",    "-",           "<script>",   "</script",
      "</SCRIPT>", "&amp;", "&#65;",       "&lt",        "x.html",
      "\n",        "\r\n",  "<base href=", "zjx=",       "<title>",
      "</title>",  "/",     "<a ",         "<img src=",  std::string_view("\0", 1),
      "\xe9",      "\t",    "src",         "BACKGROUND", "text ",
      "<p>",       "</a>",  "?",           "!",          "<a href=\"y.html\">"};
  std::string s;
  uint32_t state = seed;
  while (s.size() < size) {
    state = state * 1664525u + 1013904223u;
    s.append(kPieces[(state >> 8) % kPieces.size()]);
  }
  return s;
}

TEST(HtmlParserPages, PagesPastEveryBoundComeOutAsRecorded) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"gen-long-attribute", "<a href=\"" + std::string(40000, 'x') + "\" src=\"ok.html\">t</a><img alt=\"" +
                                 std::string(70000, 'y') + "\" src=\"after-long.gif\">end"},
      {"gen-many-attributes",
       "<p>before</p><a" + Repeat(" data-i=\"v\"", 300) + " href=\"far.html\">far</a><img src=near.gif>"},
      {"gen-many-links-in-one-tag",
       [] {
         std::string s = "<a";
         for (int i = 0; i < 80; ++i) s += " href=\"l" + std::to_string(i) + ".html\"";
         return s + ">text</a>";
       }()},
      {"gen-held-over",
       "<a href=\"held.html\">" + Repeat("words words &amp; words\n", 12000) + "<a href=\"next.html\">n</a>"},
      {"gen-long-script", "<script>" + Repeat("if (a</scr) x = '</scrip' + \"<a href=s.html>\";\n", 700) +
                              "</script><a href=after.html>after</a>"},
      {"gen-long-comment",
       "<!--" + Repeat("- -- --! x <a href=c.html> !-- <!-- ", 2000) + "--><a href=c.html>c</a>"},
      {"gen-long-base", "<a href=before.html>b</a><base" + Repeat(" x=\"v\"", 300) +
                            " href=\"http://b.test/d/\"><a href=b.html>b</a>"},
      {"gen-long-text-before-link", Repeat("long text &amp; more ", 5000) + "<a href=t.html>t</a>"},
      {"gen-long-tag-name", "<p>x</p><" + std::string(70000, 'q') + " href=x.html>y<a href=z.html>z</a>"},
      {"gen-long-unfinished-tag", "<a href=u.html>u</a><a title=\"" + std::string(50000, 't')},
      {"gen-soup-1", Soup(1, 60000)},
      {"gen-soup-2", Soup(2, 60000)},
      {"gen-soup-3", Soup(3, 120000)},
  };
  for (const auto& [name, page] : pages) ExpectAsRecorded(name, page, true);
}

}  // namespace
}  // namespace quarrion
