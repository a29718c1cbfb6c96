/*
 * Tests for THtmlParser, which reads a page, offers each link attribute, title and script to
 * handlers and writes the page back with only the values the handlers replace changed. Most tests
 * go through RunParser, so each page goes both through the streamed Parse and through Scan
 * followed by FillScannedPage, and the two results must agree. TChunkedStream hands the page out
 * in reads of a chosen size, so results can be checked against where a read ends. Probe streams
 * and size bounds check that very large tags, texts, comments and scripts cost a bounded amount of
 * memory. The file fixture works in a fresh temporary folder and lists that folder after each
 * rewrite, so a stray temporary or backup shows up as an extra entry.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/JX_parser.h"
#include "support/ChunkedStream.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;

// One offered link as a handler saw it. Base defaults to empty so the test tables can give only
// four fields, and the defaulted == compares all five fields, which lets EXPECT_EQ compare whole
// vectors.
struct TLinkSeen {
  std::string Tag;
  std::string Attr;
  std::string Value;
  std::string Text;
  std::string Base = {};
  bool operator==(const TLinkSeen&) const = default;
};

// Lets gtest print a failing link. Value and Text are bracketed so that quotes and leading or
// trailing blanks are visible.
std::ostream& operator<<(std::ostream& os, const TLinkSeen& l) {
  return os << "{" << l.Tag << ", " << l.Attr << ", [" << l.Value << "], [" << l.Text << "], base [" << l.Base
            << "]}";
}

using testsupport::TChunkedStream;

using TReplace = std::function<std::string(const TLinkSeen&)>;

// Everything one parse produced, gathered by the handlers that Bind installs plus the bytes
// written and the final base address.
struct TRun {
  std::string Output;
  std::string Pieces;  // OnOutput, concatenated
  std::vector<TLinkSeen> Links;
  std::vector<std::string> Titles;
  std::vector<std::string> Scripts;
  // Read from the parser after Parse returns, so it holds the address in force at the end of the
  // page.
  std::string BaseHref;
  std::string Order;  // 'L' per link, 'T' per title, as they were offered
};

// Wires each handler to append to run. The link handler copies replace into the lambda, so the
// lambda stays valid after Bind returns even when replace was a temporary. When replace is empty,
// newLink is left as the parser passed it, and the marker argument is ignored.
void Bind(THtmlParser& parser, TRun& run, const TReplace& replace) {
  parser.OnLink = [&run, replace](THtmlParser& sender, const std::string& tag, const std::string& attr,
                                  const std::string& value, const std::string& text, std::string& newLink,
                                  std::string&) {
    // The base is read from the sender while the handler runs, which records the address in force
    // when this link was offered rather than the one at the end of the page.
    run.Links.push_back({tag, attr, value, text, sender.BaseHref});
    run.Order.push_back('L');
    // replace sees the stored record, base included, so Bracket or any other replacer works on the
    // same fields the tests compare.
    if (replace) newLink = replace(run.Links.back());
  };
  // Titles and links share Order, so interleaving mistakes between the two show up even when each
  // list alone is right.
  parser.OnTitle = [&run](THtmlParser&, std::string_view t) {
    run.Titles.emplace_back(t);
    run.Order.push_back('T');
  };
  parser.OnScript = [&run](THtmlParser&, std::string_view t) { run.Scripts.emplace_back(t); };
  // Pieces must end up equal to Output, which checks that OnOutput is called for every byte
  // written, in order.
  parser.OnOutput = [&run](THtmlParser&, std::string_view p) { run.Pieces.append(p); };
}

// A page scanned first and written once its links are decided must offer the
// same links, titles and order as the streamed rewrite, and come out with the
// same bytes.
void ExpectScanMatches(std::string_view page, const TRun& run, const TReplace& replace, int64_t chunk) {
  // Rebuilds from a TPageScan the same link list, title list and order that the streamed handlers
  // recorded, then fills the scanned page and compares bytes.
  THtmlParser scanner;
  // A chunk of zero or less means a single read of the whole page, which INT64_MAX achieves.
  TChunkedStream in(page, chunk > 0 ? chunk : INT64_MAX);
  TPageScan scan;
  scanner.Scan(in, scan);
  EXPECT_TRUE(scan.Complete);
  std::vector<TLinkSeen> links;
  std::vector<std::string> titles;
  std::vector<std::string> newLinks;
  std::string order;
  std::size_t title = 0;
  // A title whose LinksBefore equals i was met after i links and before link i. For example,
  // "<title>T</title><a href=x>" gives the title LinksBefore 0, so order becomes "TL". The loop
  // runs one step past the last link so that titles after it are still emitted; it then breaks.
  for (std::size_t i = 0; i <= scan.Links.size(); ++i) {
    for (; title < scan.Titles.size() && scan.Titles[title].LinksBefore == i; ++title) {
      titles.push_back(scan.Titles[title].Text);
      order.push_back('T');
    }
    if (i == scan.Links.size()) break;
    // Each field is turned into std::string so the record can be compared with the streamed
    // TLinkSeen.
    const TScannedLink l = scan.Links[i];
    links.push_back({std::string(l.TagName), std::string(l.AttrName), std::string(l.Value),
                     std::string(l.LinkText), std::string(l.BaseHref)});
    order.push_back('L');
    // replace is called once per link, in the same order as the streamed run. An empty string
    // stands for "keep as written", which matches the streamed handler leaving newLink untouched.
    newLinks.push_back(replace ? replace(links.back()) : std::string());
  }
  EXPECT_EQ(links, run.Links);
  EXPECT_EQ(titles, run.Titles);
  EXPECT_EQ(order, run.Order);
  TMemoryStream out;
  THtmlParser::FillScannedPage(scan, newLinks, out);
  EXPECT_EQ(out.Bytes(), run.Output) << "a scanned page must be written as the streamed rewrite writes it";
}

// Parses the page with handlers bound, checks that OnOutput matched the written bytes, and runs
// the scan comparison. Every test built on it therefore checks both paths. A chunk of 0 means one
// read.
TRun RunParser(std::string_view page, const TReplace& replace = {}, int64_t chunk = 0) {
  TRun run;
  THtmlParser parser;
  Bind(parser, run, replace);
  TChunkedStream in(page, chunk > 0 ? chunk : INT64_MAX);
  TMemoryStream out;
  parser.Parse(in, &out);
  run.Output = out.Bytes();
  run.BaseHref = parser.BaseHref;
  EXPECT_EQ(run.Pieces, run.Output) << "OnOutput must see exactly what is written";
  ExpectScanMatches(page, run, replace, chunk);
  return run;
}

// Replacement that wraps the value as written, quotes included. For example, href="x.htm" gives
// the value "x.htm" with its quotes, which becomes ["x.htm"], so the tests can see which bytes
// were treated as the value.
std::string Bracket(const TLinkSeen& l) {
  return "[" + l.Value + "]";
}

// ------------------------------------------------------------ link discovery

TEST(HtmlParser, OffersEveryLinkAttributeAsWrittenAndKeepsThePage) {
  // Attribute names come out in upper case however they were written, values keep their quotes,
  // and link text is decoded with blanks collapsed. An empty unquoted value (href=) or a bare
  // attribute (href) is not offered, but href="" is offered with its two quotes.
  struct TCase {
    std::string page;
    std::vector<TLinkSeen> links;
  };
  const std::vector<TCase> cases = {
      {"<a href=\"x.htm\">Home</a>", {{"a", "HREF", "\"x.htm\"", "Home"}}},
      {"<IMG SRC=pic.gif>", {{"IMG", "SRC", "pic.gif", ""}}},
      {"<body background='bg.jpg'>", {{"body", "BACKGROUND", "'bg.jpg'", ""}}},
      {"<A hReF=x.htm>Go</A>", {{"A", "HREF", "x.htm", "Go"}}},
      {"<img src=\"a.gif\"/>", {{"img", "SRC", "\"a.gif\"", ""}}},
      {"<a download href=f.zip>F</a>", {{"a", "HREF", "f.zip", "F"}}},
      {"<a title='two words' href='my page.htm'>P</a>", {{"a", "HREF", "'my page.htm'", "P"}}},
      {"<a href = \"sp.htm\" >S</a>", {{"a", "HREF", "\"sp.htm\"", "S"}}},
      {"<a href=\"q.htm\"title=\"t\">Q</a>", {{"a", "HREF", "\"q.htm\"", "Q"}}},
      {"<a title=\"x > y\" href=gt.htm>G</a>", {{"a", "HREF", "gt.htm", "G"}}},
      {"<a title='x > y' href=gt.htm>G</a>", {{"a", "HREF", "gt.htm", "G"}}},
      {"<a/href=sl.htm>", {{"a", "HREF", "sl.htm", ""}}},
      {"<a\nhref\n=\nnl.htm\n>N</a>", {{"a", "HREF", "nl.htm", "N"}}},
      {"<a href=\"\">E</a>", {{"a", "HREF", "\"\"", "E"}}},
      {"<a href=>E</a><a href>F</a>", {}},
      {"<img src=a.gif background=b.gif alt=x>",
       {{"img", "SRC", "a.gif", ""}, {"img", "BACKGROUND", "b.gif", ""}}},
      {"<a href=x.htm><img src=y.gif></a>", {{"a", "HREF", "x.htm", ""}, {"img", "SRC", "y.gif", ""}}},
      {"a < b <a href=lt.htm>L</a>", {{"a", "HREF", "lt.htm", "L"}}},
      {"5 < 6 \"quoted <a href=q.htm>Q</a>", {{"a", "HREF", "q.htm", "Q"}}},
      {"<p>Intro</p><a href=x>Fish &amp; Chips\r\n  shop </a>", {{"a", "HREF", "x", "Fish & Chips shop"}}},
      {"<a href=x>Ho<!-- note -->me</a>", {{"a", "HREF", "x", "Home"}}},
      {"<scripted href=s.htm>", {{"scripted", "HREF", "s.htm", ""}}},
      // Comments: only "-->" (or "--!>") ends one, and they do not nest.
      {"<!-- <a href=c.htm> --><a href=d.htm>D</a>", {{"a", "HREF", "d.htm", "D"}}},
      {"<!--><a href=e.htm>E</a>", {{"a", "HREF", "e.htm", "E"}}},
      {"<!---><a href=e.htm>E</a>", {{"a", "HREF", "e.htm", "E"}}},
      {"<!-- a <!-- b --><a href=f.htm>F</a> -->", {{"a", "HREF", "f.htm", "F"}}},
      {"<!-- x --!><a href=g.htm>G</a>", {{"a", "HREF", "g.htm", "G"}}},
      {"<!--!><a href=no.htm>--><a href=h.htm>H</a>", {{"a", "HREF", "h.htm", "H"}}},
      {"<!-- x -- > <a href=no.htm> --><a href=h.htm>H</a>", {{"a", "HREF", "h.htm", "H"}}},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><a href=i.htm>I</a>",
       {{"a", "HREF", "i.htm", "I"}}},
      // Scripts: only the end tag counts; their links and the SCRIPT tag itself stay as they are.
      {"<script>var s = \"</a><a href='x.htm'>\";</script><a href=y.htm>Y</a>",
       {{"a", "HREF", "y.htm", "Y"}}},
      {"<script>if (a<b && c>d) s = \"<script>\";</script><a href=y.htm>Y</a>",
       {{"a", "HREF", "y.htm", "Y"}}},
      {"<SCRIPT LANGUAGE=\"JavaScript\">s = '\"';</ScRiPt ><a href=y.htm>Y</a>",
       {{"a", "HREF", "y.htm", "Y"}}},
      {"<script>s = '</scripts>';</script/><a href=y.htm>Y</a>", {{"a", "HREF", "y.htm", "Y"}}},
      {"<script src=\"lib.js\"></script>", {}},
  };
  // Nothing is replaced here, so the output must equal the page byte for byte.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    const TRun run = RunParser(c.page);
    EXPECT_EQ(run.Output, c.page);
    EXPECT_EQ(run.Links, c.links);
  }
}

// The same raw text is used both as the title and as link text. Both are offered decoded, and both
// are written raw.
TEST(HtmlParser, DecodesLinkTextAndTitlesButWritesThemAsTheyWere) {
  struct TCase {
    std::string raw;
    std::string decoded;
  };
  // The table fixes the decoding rules. Numeric references may lack the semicolon. Numbers above
  // the single-byte range stay as written, and so do a bare "&#;" and "&#;". Named references are
  // case sensitive and need their semicolon. Tabs and &#160; become a single blank. Decoding is
  // one pass, so "&amp;amp;" yields "&amp;".
  const std::vector<TCase> cases = {
      {"My &amp; page", "My & page"},
      {"  Two\r\n  lines  ", "Two lines"},
      {"a\n\n\nb", "a b"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"a&#9;b", "a b"},
      {"a&#160;b", "a b"},
      {"&#65 B", "AB"},
      {"&#300; &#1234; &#;", "&#300; &#1234; &#;"},
      {"&AMP; x &amp", "&AMP; x &amp"},
      {"&amp;amp;", "&amp;"},
      {"&amp ;", "&amp ;"},
      {"&copy; &eacute;t&eacute;", "\xA9 \xE9t\xE9"},
      {"&quot;q&quot; &lt;b&gt;", "\"q\" <b>"},
      {"a&b;c & d", "a&b;c & d"},
      {"", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string page = "<title>" + c.raw + "</TITLE><a href=x>" + c.raw + "</a>";
    const TRun run = RunParser(page);
    EXPECT_EQ(run.Output, page);
    EXPECT_EQ(run.Titles, std::vector<std::string>{c.decoded});
    ASSERT_EQ(run.Links.size(), 1u);
    EXPECT_EQ(run.Links[0].Text, c.decoded);
  }
}

// The script is reported with its start and end tags and a "SCRIPT = " prefix. Its '<' and "</p>"
// do not end it; only the end tag, even with a blank before '>', does.
TEST(HtmlParser, ReportsTheScriptBlockWithItsTags) {
  const TRun run = RunParser("<p><script type=x>a<b; c='</p>'</script >");
  EXPECT_EQ(run.Scripts, std::vector<std::string>{"SCRIPT = <script type=x>a<b; c='</p>'</script >"});
}

// ------------------------------------------------------------ rewriting

TEST(HtmlParser, WritesTheReplacementInPlaceOfTheValueOnly) {
  // Only the value bytes change. Blanks around '=', other attributes, a self-closing slash, and
  // anything inside comments and scripts stay as written. A stray </title> inside a link neither
  // ends the link nor starts a title.
  struct TCase {
    std::string page;
    std::string expected;
  };
  const std::vector<TCase> cases = {
      {"<a href=\"x.htm\" class=c>Home</a>", "<a href=[\"x.htm\"] class=c>Home</a>"},
      {"<a href = 'y z.htm' >Y</a>", "<a href = ['y z.htm'] >Y</a>"},
      {"<img src=a.gif background=b.gif alt=x>", "<img src=[a.gif] background=[b.gif] alt=x>"},
      {"<img src=\"a.gif\"/><br>", "<img src=[\"a.gif\"]/><br>"},
      {"<a download href=f.zip>F</a>", "<a download href=[f.zip]>F</a>"},
      {"<!-- <a href=c> --><script>x='<a href=s>'</script>",
       "<!-- <a href=c> --><script>x='<a href=s>'</script>"},
      {"<a href=x>A</title>B</a>", "<a href=[x]>A</title>B</a>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(RunParser(c.page, Bracket).Output, c.expected);
  }
}

// An empty newLink keeps the value as written, even a quoted one with a blank in it.
TEST(HtmlParser, EmptyReplacementKeepsTheValueAsWritten) {
  const std::string page = "<a href='x y.htm'>X</a>";
  EXPECT_EQ(RunParser(page, [](const TLinkSeen&) { return std::string(); }).Output, page);
}

// Whatever is still open when the page ends is written, in order, and a link
// that no later tag resolved is still offered, with the text after it.
TEST(HtmlParser, WritesEverythingStillHeldAtTheEndOfThePage) {
  // Each page ends while the first link is still waiting for its text. The link is still offered,
  // with whatever text came after it, and everything held is written. An unfinished "<", "<!" or
  // "<!-" at the very end is taken as text, which is why they appear in the link text.
  struct TCase {
    std::string page;
    std::string expected;
    std::string linkText;
  };
  const std::vector<TCase> cases = {
      {"text<img src=a.gif>", "text<img src=[a.gif]>", ""},
      {"<a href=x>Home &amp; away", "<a href=[x]>Home &amp; away", "Home & away"},
      {"<a href=x>Home<b class=\"", "<a href=[x]>Home<b class=\"", "Home"},
      {"<a href=x>Home<b class=\"c\" href=y", "<a href=[x]>Home<b class=\"c\" href=y", "Home"},
      {"<a href=x>A<!-- open <a href=y>", "<a href=[x]>A<!-- open <a href=y>", "A"},
      {"<a href=x>A<script>if (a<b) s='</scr", "<a href=[x]>A<script>if (a<b) s='</scr", "A"},
      {"<a href=x>A<script>s</script", "<a href=[x]>A<script>s</script", "A"},
      {"<a href=x>A <", "<a href=[x]>A <", "A <"},
      {"<a href=x>A<!", "<a href=[x]>A<!", "A<!"},
      {"<a href=x>A<!-", "<a href=[x]>A<!-", "A<!-"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    const TRun run = RunParser(c.page, Bracket);
    EXPECT_EQ(run.Output, c.expected);
    ASSERT_EQ(run.Links.size(), 1u);
    EXPECT_EQ(run.Links[0].Text, c.linkText);
  }
}

// 60000 bytes of text sit between the link and the </a> that resolves it. They are held and
// written after the replaced value, and the link is offered with all of that text.
TEST(HtmlParser, HoldsTheOutputBetweenALinkAndTheTagThatResolvesIt) {
  const std::string text(60000, 'w');  // well past the classic fixed hold buffer
  const std::string page = "<a href=x>" + text + "</a><img src=y>";
  const TRun run = RunParser(page, Bracket);
  EXPECT_EQ(run.Output, "<a href=[x]>" + text + "</a><img src=[y]>");
  ASSERT_EQ(run.Links.size(), 2u);
  EXPECT_EQ(run.Links[0].Text, text);
}

// ------------------------------------------------------------ BASE

TEST(HtmlParser, RemovesOnlyTheBaseTagAndRemembersItsAddress) {
  // A BASE tag disappears from the output and sets BaseHref, and each link carries the address in
  // force when it was offered. A BASE without a usable href is still removed but sets nothing.
  struct TCase {
    std::string page;
    std::string expected;
    std::vector<TLinkSeen> links;
    std::string baseAtEnd;
  };
  // In the case with a link waiting when BASE arrives, the BASE tag resolves that link first. Its
  // text therefore stops at "Before" and its base is empty, while the end-of-page address is the
  // new one. A second BASE replaces the first for the links after it.
  const std::vector<TCase> cases = {
      {"<base href=\"http://h/d/\">\n<a href=x.htm>X</a>",
       "\n<a href=[x.htm]>X</a>",
       {{"a", "HREF", "x.htm", "X", "http://h/d/"}},
       "http://h/d/"},
      {"<BASE HREF='http://s/'><img src=i.gif>",
       "<img src=[i.gif]>",
       {{"img", "SRC", "i.gif", "", "http://s/"}},
       "http://s/"},
      // Without an address (or with an empty one) the rest of the page stays.
      {"<base target=_top>Text<script>s()</script><a href=x.htm>X</a>",
       "Text<script>s()</script><a href=[x.htm]>X</a>",
       {{"a", "HREF", "x.htm", "X", ""}},
       ""},
      {"<base href=\"\">After<p>More", "After<p>More", {}, ""},
      {"<base href>After<a href=x>", "After<a href=[x]>", {{"a", "HREF", "x", "", ""}}, ""},
      {"<base/>After", "After", {}, ""},
      // A link waiting when the BASE arrives keeps the address it was found under.
      {"<a href=p.htm>Before<base href=http://b/>after</a>",
       "<a href=[p.htm]>Beforeafter</a>",
       {{"a", "HREF", "p.htm", "Before", ""}},
       "http://b/"},
      {"<base href=http://one/><a href=a>A</a><base href=http://two/><a href=b>B</a>",
       "<a href=[a]>A</a><a href=[b]>B</a>",
       {{"a", "HREF", "a", "A", "http://one/"}, {"a", "HREF", "b", "B", "http://two/"}},
       "http://two/"},
      {"<!-- <base href=c> --><script><base href=s></script>",
       "<!-- <base href=c> --><script><base href=s></script>",
       {},
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    const TRun run = RunParser(c.page, Bracket);
    EXPECT_EQ(run.Output, c.expected);
    EXPECT_EQ(run.Links, c.links);
    EXPECT_EQ(run.BaseHref, c.baseAtEnd);
  }
}

// Parse is expected to clear the previous page's BASE address at the start of a new page; a null
// output stream is accepted.
TEST(HtmlParser, ForgetsTheBaseAddressOfThePreviousPage) {
  THtmlParser parser;
  TMemoryStream first("<base href=http://b/>");
  parser.Parse(first, nullptr);
  EXPECT_EQ(parser.BaseHref, "http://b/");
  TMemoryStream second("<p>");
  parser.Parse(second, nullptr);
  EXPECT_EQ(parser.BaseHref, "");
}

// ------------------------------------------------------------ markers

TEST(HtmlParser, WritesTheReturnedMarkerOnlyWhenAskedTo) {
  // The same handler returns marker "m" in both runs. Only with WriteMarkers set is it written, as
  // a lower-case zjx attribute placed directly after the new value and before the following
  // attributes.
  for (const bool writeMarkers : {false, true}) {
    THtmlParser parser;
    parser.WriteMarkers = writeMarkers;
    parser.OnLink = [](THtmlParser&, const std::string&, const std::string&, const std::string&,
                       const std::string&, std::string& newLink, std::string& marker) {
      newLink = "N";
      marker = "m";
    };
    TMemoryStream in("<a href=x class=c>T</a>"), out;
    parser.Parse(in, &out);
    EXPECT_EQ(out.Bytes(), writeMarkers ? "<a href=N zjx=\"m\" class=c>T</a>" : "<a href=N class=c>T</a>");
  }
}

// A link tag that carries a zjx attribute, whatever its case, goes to OnLinkMarked with the marker
// value quoted as written. The marker is rewritten after the link value and removed from its old
// place. A non-link tag keeps its zjx attribute untouched.
TEST(HtmlParser, ReadsAMarkerBackAndWritesItAfterTheLink) {
  THtmlParser parser;
  std::string seenMarker;
  parser.OnLinkMarked = [&](THtmlParser&, const std::string&, const std::string&, const std::string& value,
                            const std::string&, const std::string& marker, std::string& newLink) {
    seenMarker = marker;
    newLink = "[" + value + "]";
  };
  TMemoryStream in("<a href=N class=c ZJX=\"m\">T</a><p zjx=\"k\">"), out;
  parser.Parse(in, &out);
  EXPECT_EQ(seenMarker, "\"m\"");
  EXPECT_EQ(out.Bytes(), "<a href=[N] zjx=\"m\" class=c>T</a><p zjx=\"k\">");
}

// With only OnLink bound and no marker returned, the old marker is dropped from the link tag. The
// same attribute on a tag without links stays.
TEST(HtmlParser, DropsAnOldMarkerWhenTheLinkHandlerGivesNone) {
  const TRun run = RunParser("<a href=N zjx=\"m\">T</a><p zjx=\"k\">");
  EXPECT_EQ(run.Output, "<a href=N>T</a><p zjx=\"k\">");
}

// ------------------------------------------------------------ blocks and streams

TEST(HtmlParser, EmptyPageWritesNothingAndFiresNothing) {
  // An empty page produces no bytes and fires no link or title handler.
  const TRun run = RunParser("");
  EXPECT_EQ(run.Output, "");
  EXPECT_TRUE(run.Links.empty());
  EXPECT_TRUE(run.Titles.empty());
}

// Every construct is moved across the boundary of the first block, one byte
// at a time: nothing may depend on where a block ends.
TEST(HtmlParser, TagsCommentsAndScriptsSplitAcrossBlocksAreHandledAlike) {
  // The last link, the img, gets "end" as its text because the page ends after it, and it gets the
  // BASE address that precedes it. The BASE tag itself is absent from expectedTail.
  const std::string tail =
      "<a href=\"x.htm\">Ho&amp;me</a><!-- <a href=c> --><script>s=\"<a href=no>\"</script>"
      "<title>T</title><base href=http://b/><img src=y.gif>";
  const std::string expectedTail =
      "<a href=[\"x.htm\"]>Ho&amp;me</a><!-- <a href=c> --><script>s=\"<a href=no>\"</script>"
      "<title>T</title><img src=[y.gif]>";
  const std::vector<TLinkSeen> expectedLinks = {{"a", "HREF", "\"x.htm\"", "Ho&me", ""},
                                                {"img", "SRC", "y.gif", "end", "http://b/"}};
  // lead runs from a little before kParserBlockSize minus the tail's length up to one past
  // kParserBlockSize. The first block boundary therefore lands on every byte of the tail, plus
  // just before it and just after it.
  for (std::size_t lead = kParserBlockSize - tail.size() - 2; lead <= kParserBlockSize + 1; ++lead) {
    SCOPED_TRACE(lead);
    const std::string filler(lead, 'f');
    const TRun run = RunParser(filler + tail + "end", Bracket);
    ASSERT_EQ(run.Output, filler + expectedTail + "end");
    ASSERT_EQ(run.Links, expectedLinks);
    ASSERT_EQ(run.Titles, std::vector<std::string>{"T"});
  }
}

// Forty copies of a mixed unit each hold two links, so 80 links in all. The '</scr'+'ipt>' inside
// each script must not end it. Reads of 1, 2, 3, 7 and 4096 bytes must give the same output, links
// and scripts as a single read.
TEST(HtmlParser, ShortReadsGiveTheSameResultAsWholeBlocks) {
  std::string page;
  for (int i = 0; i < 40; ++i)
    page += "<p>Para " + std::to_string(i) + " &amp; more</p>\r\n<a href='p" + std::to_string(i) +
            ".htm'>Link</a><!-- c --!><script>x='</scr'+'ipt>'</script><img\nsrc=i.gif/>";
  const TRun whole = RunParser(page, Bracket);
  for (const int64_t chunk : {1, 2, 3, 7, 4096}) {
    SCOPED_TRACE(chunk);
    const TRun split = RunParser(page, Bracket, chunk);
    EXPECT_EQ(split.Output, whole.Output);
    EXPECT_EQ(split.Links, whole.Links);
    EXPECT_EQ(split.Scripts, whole.Scripts);
  }
  EXPECT_EQ(whole.Links.size(), 80u);
}

// A page of about a megabyte, built from one table row per link. It is run once unchanged and once
// bracketed. Each link's text runs up to the next tag, so the last one reads "cell N" for the last
// N.
TEST(HtmlParser, LargePageComesOutByteIdentical) {
  std::string page;
  std::string expected;
  int links = 0;
  while (page.size() < 1024 * 1024) {
    const std::string n = std::to_string(links);
    page += "<tr><td background=\"bg" + n + ".gif\">cell " + n + "</td></tr>\n";
    expected += "<tr><td background=[\"bg" + n + ".gif\"]>cell " + n + "</td></tr>\n";
    ++links;
  }
  EXPECT_EQ(RunParser(page).Output, page);
  const TRun run = RunParser(page, Bracket);
  EXPECT_EQ(run.Output, expected);
  ASSERT_EQ(run.Links.size(), static_cast<std::size_t>(links));
  EXPECT_EQ(run.Links.back().Text, "cell " + std::to_string(links - 1));
}

// Without an output stream the parser still reads the whole page and offers both links.
TEST(HtmlParser, ParsesWithoutAnOutputStream) {
  THtmlParser parser;
  int count = 0;
  parser.OnLink = [&](THtmlParser&, const std::string&, const std::string&, const std::string&,
                      const std::string&, std::string&, std::string&) { ++count; };
  TMemoryStream in("<a href=x>X</a><img src=y>");
  parser.Parse(in, nullptr);
  EXPECT_EQ(count, 2);
}

// Hands out its bytes in one read, then fails.
class TFailingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // The first call returns the bytes, which a small page fits in. Every later call fails with EIO,
  // which the test below expects the parser to raise as EReadError.
  int64_t Read(void* buffer, int64_t count) override {
    if (read_) {
      errno = EIO;
      return -1;
    }
    read_ = true;
    return TMemoryStream::Read(buffer, count);
  }

 private:
  bool read_ = false;
};

// A page that fails half-way (a handler raising, or the stream) leaves
// nothing behind that the next page would read: no waiting link, held
// output, marker, base address or text to decode.
TEST(HtmlParser, ANewPageAfterAFailedOneStartsClean) {
  // Two runs. In the first, the handler throws on the first link. In the second, the stream fails
  // while link x is still waiting for its closing tag. In both runs the same parser then reads a
  // second page, which must show no trace of the first: no link x, no marker, no base address and
  // no leftover text.
  const std::string page = "<p>plain &lt;text&gt;</p><a href=\"z\">second</a>";
  for (const bool handlerFails : {true, false}) {
    SCOPED_TRACE(handlerFails ? "handler" : "stream");
    THtmlParser parser;
    bool fail = handlerFails;
    std::vector<TLinkSeen> seen;
    parser.OnLink = [&](THtmlParser& sender, const std::string& tag, const std::string& attr,
                        const std::string& value, const std::string& text, std::string& newLink,
                        std::string&) {
      if (fail) throw std::runtime_error("handler failed");
      seen.push_back({tag, attr, value, text, sender.BaseHref});
      // LastText during the handler must equal the text the handler is given.
      EXPECT_EQ(sender.LastText, text);
      newLink = "[" + value + "]";
    };
    const std::string first =
        "<base href=http://b/>before <a href=x zjx=m>first &amp; text</a><img src=y>tail";
    TMemoryStream out1;
    if (handlerFails) {
      TMemoryStream in(first);
      EXPECT_THROW(parser.Parse(in, &out1), std::runtime_error);
    } else {
      // Read up to a link still waiting for the text after it.
      TFailingStream in(first.substr(0, first.find("</a>")));
      EXPECT_THROW(parser.Parse(in, &out1), EReadError);
    }

    // From here the handler succeeds, so any link left over from the failed page would show up in
    // seen.
    fail = false;
    TMemoryStream second(page);
    TMemoryStream out2;
    parser.Parse(second, &out2);
    EXPECT_EQ(out2.Bytes(), "<p>plain &lt;text&gt;</p><a href=[\"z\"]>second</a>");
    EXPECT_EQ(seen, (std::vector<TLinkSeen>{{"a", "HREF", "\"z\"", "second", ""}}));
    // After a clean page ends, the parser is expected to hold no text and no base address.
    EXPECT_EQ(parser.LastText, "");
    EXPECT_EQ(parser.BaseHref, "");
  }
}

// ------------------------------------------------------------ hostile pages

// Repeats `unit` until the result holds at least `bytes` bytes.
std::string Repeat(std::string_view unit, std::size_t bytes) {
  // The result can overshoot bytes by less than one unit, hence the extra unit.size() in the
  // reserve.
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s.append(unit);
  return s;
}

// Reads the page block by block and, before each block, records how much
// the parser holds: the most it held between two blocks.
class TProbedStream : public TMemoryStream {
 public:
  // Peak is sampled before each read, that is, between blocks, through BufferedBytes. The parser
  // reference must outlive the stream, which holds in the test because the parser is declared
  // first.
  TProbedStream(std::string_view bytes, const THtmlParser& parser) : TMemoryStream(bytes), parser_(parser) {}
  int64_t Read(void* buffer, int64_t count) override {
    Peak = std::max(Peak, parser_.BufferedBytes());
    return TMemoryStream::Read(buffer, count);
  }
  std::size_t Peak = 0;

 private:
  const THtmlParser& parser_;
};

// What a page of any size costs the tokenizer: pages of 2 MB that are one
// tag, one attribute, one text, one comment or one script keep it within a
// bound far below their size, and each comes out byte for byte; the links
// around the hostile part are still found.
TEST(HtmlParser, HoldsAFixedAmountWhateverOnePieceOfThePageHolds) {
  // Each hostile part is 2 MB, and the tokenizer must never hold 1 MB between two reads.
  constexpr std::size_t kHuge = 2 * 1024 * 1024;
  constexpr std::size_t kBound = 1024 * 1024;
  struct TCase {
    const char* name;
    std::string page;
    std::vector<std::string> links;  // values offered, in order
    std::string expected = {};       // "" for the page itself
  };
  const std::string manyAttributes = Repeat(" k=v", kHuge);
  // One tag repeating " href=x". With two repeats, "<a href=x href=x>" is 17 bytes, and (17 - 3) /
  // 7 gives 2. The case below uses the same formula to expect one offered link per repeat.
  const std::string manyLinks = "<a" + Repeat(" href=x", kHuge) + ">";
  const std::vector<TCase> cases = {
      {"start tag", "<a href=x>X</a><div" + manyAttributes + "><img src=y>", {"x", "y"}},
      {"start tag after a link in it", "<a href=x" + manyAttributes + ">X</a><img src=y>", {"x", "y"}},
      {"attribute value", "<div title=\"" + std::string(kHuge, 'v') + "\"><a href=x>X</a>", {"x"}},
      {"text", "<p>" + Repeat("plain text ", kHuge) + "</p><a href=x>X</a>", {"x"}},
      {"text after a link", "<a href=x>" + Repeat("anchor text ", kHuge) + "</a><img src=y>", {"x", "y"}},
      {"style block", "<style>" + Repeat("p.c { margin: 0 }\n", kHuge) + "</style><a href=x>X</a>", {"x"}},
      {"comment", "<!--" + Repeat("<a href=no>", kHuge) + "--><a href=x>X</a>", {"x"}},
      {"script", "<script>" + Repeat("s += '<a href=no>';", kHuge) + "</script><a href=x>X</a>", {"x"}},
      {"blanks in a tag", "<a" + std::string(kHuge, ' ') + "href=x>X</a>", {"x"}},
      {"tag name", "<a" + std::string(kHuge, 'a') + " href=no><img src=y>", {"y"}},
      // Every one of the many links is offered, none lost.
      {"links in one tag", manyLinks, std::vector<std::string>((manyLinks.size() - 3) / 7, "x")},
      {"base tag", "<base" + manyAttributes + " href=http://b/>after<a href=x>", {"x"}, "after<a href=x>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlParser parser;
    std::vector<std::string> links;
    parser.OnLink = [&links](THtmlParser&, const std::string&, const std::string&, const std::string& value,
                             const std::string&, std::string&, std::string&) { links.push_back(value); };
    TProbedStream in(c.page, parser);
    TMemoryStream out;
    parser.Parse(in, &out);
    // The streamed run held less than kBound at every block boundary, whatever one piece of the
    // page held.
    EXPECT_LT(in.Peak, kBound);
    // Scanned ahead of its links' decisions, the page is held to a bound too.
    TPageScan scan;
    TMemoryStream again(c.page);
    THtmlParser().Scan(again, scan);
    EXPECT_TRUE(scan.Complete);
    // Only the in-memory part of the scan is bounded; whatever exceeds kScanMemoryBytes must have
    // been spilled.
    EXPECT_LE(scan.TextSize - scan.SpilledBytes, kScanMemoryBytes);
    // Compared with EXPECT_TRUE on ==, so a failure prints the message instead of two
    // multi-megabyte strings.
    EXPECT_TRUE(out.Bytes() == (c.expected.empty() ? c.page : c.expected)) << "the page changed";
    EXPECT_EQ(links, c.links);
  }
}

// A value longer than any usable link is written back as it stands and never
// offered, in a short tag and in one long enough to be written out in pieces;
// a value just below the bound still is one.
TEST(HtmlParser, PassesAValueLongerThanAnyLinkThroughUnparsed) {
  // longValue is kMaxAttributeBytes plus a nine-byte prefix, so it exceeds the bound. usable is 91
  // bytes short of the bound, or 89 with its quotes, so it must still be offered. The filler,
  // three times the bound, makes the tag long enough to be written out in pieces.
  const std::string longValue = "http://h/" + std::string(kMaxAttributeBytes, 'p');
  const std::string usable = "http://h/" + std::string(kMaxAttributeBytes - 100, 'u');
  const std::string filler = Repeat(" k=v", 3 * kMaxAttributeBytes);
  struct TCase {
    std::string page;
    std::vector<std::string> links;
  };
  const std::vector<TCase> cases = {
      {"<a href=\"" + longValue + "\">L</a><img src=y>", {"y"}},
      {"<a href=" + longValue + " class=c>L</a><img src=y>", {"y"}},
      {"<a" + filler + " href='" + longValue + "'" + filler + ">L</a><img src=y>", {"y"}},
      {"<img src=\"" + usable + "\"><img src=y>", {"\"" + usable + "\"", "y"}},
      {"<img" + filler + " src=\"" + usable + "\"><img src=y>", {"\"" + usable + "\"", "y"}},
      {"<base href=\"" + longValue + "\"><img src=y>", {"y"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 40));
    // Each case is run with one whole read and with 997-byte reads, so the long value also
    // straddles read boundaries.
    for (const int64_t chunk : {int64_t{0}, int64_t{997}}) {
      const TRun run = RunParser(c.page, Bracket, chunk);
      std::vector<std::string> values;
      for (const TLinkSeen& l : run.Links) values.push_back(l.Value);
      EXPECT_EQ(values, c.links);
      std::string expected = c.page;
      // The BASE tag is removed even when its address is too long to use, and BaseHref stays
      // empty.
      if (expected.starts_with("<base")) expected.erase(0, expected.find('>') + 1);
      for (const std::string& v : c.links) {
        // rfind takes the last occurrence. In these pages that is where each expected value is
        // written, so only that spot gets bracketed.
        const std::size_t at = expected.rfind(v);
        expected.replace(at, v.size(), "[" + v + "]");
      }
      EXPECT_TRUE(run.Output == expected) << "the long value was not written back as it stands";
      EXPECT_EQ(run.BaseHref, "");
    }
  }
}

// Output waiting behind a link is bounded: past the bound the link is
// resolved with the text read so far, and nothing is lost or reordered.
TEST(HtmlParser, ResolvesALinkEarlyWhenTooMuchWaitsBehindIt) {
  // The text is 1000 bytes past kMaxHeldBytes. The first link is offered early with only
  // kMaxLinkTextBytes of text, and the img at the end is offered with empty text. The output is
  // still the full page with both values replaced.
  const std::string text(kMaxHeldBytes + 1000, 'w');
  const std::string page = "<a href=x>" + text + "</a><img src=y>";
  for (const int64_t chunk : {int64_t{0}, int64_t{4093}}) {
    const TRun run = RunParser(page, Bracket, chunk);
    EXPECT_TRUE(run.Output == "<a href=[x]>" + text + "</a><img src=[y]>");
    ASSERT_EQ(run.Links.size(), 2u);
    EXPECT_EQ(run.Links[0].Text, std::string(kMaxLinkTextBytes, 'w'));
    EXPECT_EQ(run.Links[1].Text, "");
  }
}

// The decisions give back each link's bytes once its filler is kept: the links
// still to come read as they were found (names, texts shared by links that
// were resolved together, base addresses that change, a text longer than a
// block), and the page is written with the fillers in their holes.
TEST(HtmlParser, AScannedPageReadsTheSameWhileItsDecidedLinksAreReleased) {
  // Base tags appear at i = 1, 4001 and 8001, so the base address changes twice. The i % 3
  // branches alternate between a link with its own text and tags whose links share the following
  // text. When i % 1000 == 2 falls in the third branch, as at i = 2, 350000 bytes of text follow,
  // longer than a block.
  std::string page = "<title>many</title>";
  for (int i = 0; i < 12000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 4000 == 1) page += "<base href=\"http://b" + n + "/\">";
    if (i % 3 == 0) page += "<a href=\"p" + n + ".htm\">text " + n + "</a>\n";
    if (i % 3 == 1) page += "<IMG SRC=i" + n + ".gif><td background='t" + n + ".gif'>";
    if (i % 3 == 2) page += "<Img Src=\"u" + n + ".png\">" + (i % 1000 == 2 ? Repeat("long ", 70000) : n);
  }
  const TRun run = RunParser(page, Bracket);
  THtmlParser scanner;
  TMemoryStream in(page);
  TPageScan scan;
  scanner.Scan(in, scan);
  // Both paths must find the same links in the same order before the scan can be used.
  ASSERT_EQ(scan.Links.size(), run.Links.size());
  TLinkFillers fillers;
  for (std::size_t i = 0; i < scan.Links.size(); ++i) {
    const TScannedLink l = scan.Links[i];
    const TLinkSeen seen{std::string(l.TagName), std::string(l.AttrName), std::string(l.Value),
                         std::string(l.LinkText), std::string(l.BaseHref)};
    ASSERT_EQ(seen, run.Links[i]) << "link " << i;
    fillers.Add(Bracket(seen));
    // Links are released up to and including i after reading it, at every thousandth link and at
    // each multiple of 777. Later links must still read correctly after earlier ones are gone.
    if (i % 1000 == 999 || i % 777 == 0) scan.Links.Release(i + 1);
  }
  // All links are released before filling, so the output depends only on the fillers and the page
  // bytes.
  scan.Links.Release(scan.Links.size());
  TMemoryStream out;
  THtmlParser::FillScannedPage(scan, fillers, out);
  EXPECT_TRUE(out.Bytes() == run.Output) << "the page was not written with its fillers";
  // Fillers that do not match the links write nothing.
  TLinkFillers short_;
  short_.Add("[x]");
  TMemoryStream none;
  EXPECT_THROW(THtmlParser::FillScannedPage(scan, short_, none), EWriteError);
  EXPECT_EQ(none.Bytes(), "");
}

// A page whose text outgrows the scan's memory is read back from its spill
// file piece by piece, links falling inside and between the pieces, and comes
// out as the streamed rewrite writes it, twice over the same scan.
TEST(HtmlParser, ASpilledPageIsWrittenBackWhole) {
  std::string page;
  // The page is at least three times kScanMemoryBytes. Text lengths vary with (i * 7919) % 9000,
  // so links land at irregular offsets inside and between the spilled pieces.
  for (int i = 0; page.size() < 3 * kScanMemoryBytes; ++i) {
    const std::string n = std::to_string(i);
    page += "<a href=\"p" + n + ".htm\">" + Repeat("text " + n + " ", 1 + (i * 7919) % 9000) + "</a>\n";
  }
  const TRun run = RunParser(page, Bracket);
  THtmlParser scanner;
  TMemoryStream in(page);
  TPageScan scan;
  scanner.Scan(in, scan);
  // Checked before comparing bytes, so the test fails loudly if the page was never spilled.
  ASSERT_GT(scan.SpilledBytes, kScanMemoryBytes) << "the page must be read back from its spill file";
  ASSERT_EQ(scan.Links.size(), run.Links.size());
  TLinkFillers fillers;
  for (std::size_t i = 0; i < scan.Links.size(); ++i) fillers.Add(Bracket(run.Links[i]));
  // Filling the same scan twice must give the same bytes, so a fill must not use up the spilled
  // text.
  for (int pass = 0; pass < 2; ++pass) {
    TMemoryStream out;
    THtmlParser::FillScannedPage(scan, fillers, out);
    EXPECT_TRUE(out.Bytes() == run.Output) << "pass " << pass;
  }
}

TEST(HtmlParser, ABigBlockGivenBackServesTheNextScanFromAnyThread) {
  // Page after page maps no new memory: a block of the usual size released on
  // one thread (the main thread drops a page's links) is handed out again on
  // another (the next page's worker), and it holds what is written into it.
  // Blocks earlier tests gave back are held meanwhile, so that the cache has room.
  std::vector<TMappedBlock> held;
  // Each held block is a TMappedBlock of kLinkBlockBytes, kept alive until the test ends.
  for (int i = 0; i < 64; ++i) held.emplace_back(kLinkBlockBytes);
  TMappedBlock first(kLinkBlockBytes);
  const char* const memory = first.Data();
  // Released on one thread and allocated again on another; equal Data pointers show that the same
  // mapping was handed back.
  std::thread([&] { first.Release(); }).join();
  TMappedBlock again;
  std::thread([&] { again = TMappedBlock(kLinkBlockBytes); }).join();
  EXPECT_EQ(again.Data(), memory);
  ASSERT_GE(again.Capacity(), kLinkBlockBytes);
  // The whole reused block must be writable up to its last byte.
  std::memset(again.Data(), 'x', kLinkBlockBytes);
  EXPECT_EQ(again.Data()[kLinkBlockBytes - 1], 'x');
  // A bigger block than usual is never kept for others: it goes back to the system.
  TMappedBlock big(4 * kLinkBlockBytes);
  EXPECT_GE(big.Capacity(), 4 * kLinkBlockBytes);
}

// ------------------------------------------------------------ files

class HtmlParserFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, which is why a mutable std::string buffer is passed
    // through data().
    std::string pattern = (fs::temp_directory_path() / "jxparser-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    page_ = (dir_ / "page.htm").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The test's folder stands for the project folder the page lies in (opened
  // anew each time: a test may make the folder again).
  const platform::TProjectFolder& Folder() {
    // The folder is opened on each call and stored in folder_, so the reference returned stays
    // valid until the next call.
    folder_ = platform::TProjectFolder::Open(dir_.string(), false);
    return *folder_;
  }
  std::shared_ptr<const platform::TProjectFolder> folder_;

  static void WriteFile(const std::string& path, std::string_view bytes) {
    // Binary mode, so the bytes land exactly as given with no newline translation.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted names, so the expected lists compare regardless of directory order.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Replaces each value with its bracketed form. OnBegin and OnEnd are bound only when events is
  // given, and then every event goes into that one list in the order fired.
  void BindBrackets(THtmlParser& parser, std::vector<std::string>* events = nullptr) {
    parser.OnLink = [events](THtmlParser&, const std::string&, const std::string&, const std::string& value,
                             const std::string&, std::string& newLink, std::string&) {
      if (events) events->push_back("link " + value);
      newLink = "[" + value + "]";
    };
    if (!events) return;
    parser.OnBegin = [events](THtmlParser&) { events->push_back("begin"); };
    parser.OnEnd = [events](THtmlParser&) { events->push_back("end"); };
  }

  fs::path dir_;
  std::string page_;
};

// ParseFile writes the rewritten page over the original. Events run begin, links, end. No
// temporary file remains, and the 0640 mode survives the rewrite.
TEST_F(HtmlParserFile, RewritesThePageInPlaceAndKeepsItsPermissions) {
  WriteFile(page_, "<a href=x>X</a><img src=y>");
  chmod(page_.c_str(), 0640);
  THtmlParser parser;
  std::vector<std::string> events;
  BindBrackets(parser, &events);
  parser.ParseFile(page_);
  EXPECT_EQ(ReadFile(page_), "<a href=[x]>X</a><img src=[y]>");
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "link x", "link y", "end"}));
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
  struct stat st {};
  ASSERT_EQ(stat(page_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// With KeepBackup set, an existing .old file is replaced by the page as it was before this
// rewrite.
TEST_F(HtmlParserFile, KeepsTheOldPageWhenAskedTo) {
  WriteFile(page_, "<a href=x>X</a>");
  WriteFile(page_ + ".old", "an earlier copy");
  THtmlParser parser;
  parser.KeepBackup = true;
  BindBrackets(parser);
  parser.ParseFile(page_);
  EXPECT_EQ(ReadFile(page_), "<a href=[x]>X</a>");
  EXPECT_EQ(ReadFile(page_ + ".old"), "<a href=x>X</a>");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"page.htm", "page.htm.old"}));
}

// With NoOutput set, handlers still fire, but the file is neither rewritten nor joined by any
// other file.
TEST_F(HtmlParserFile, NoOutputLeavesThePageAlone) {
  WriteFile(page_, "<a href=x>X</a>");
  THtmlParser parser;
  parser.NoOutput = true;
  std::vector<std::string> events;
  BindBrackets(parser, &events);
  parser.ParseFile(page_);
  EXPECT_EQ(ReadFile(page_), "<a href=x>X</a>");
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "link x", "end"}));
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
}

TEST_F(HtmlParserFile, EmptyPageStaysEmpty) {
  WriteFile(page_, "");
  THtmlParser parser;
  BindBrackets(parser);
  parser.ParseFile(page_);
  EXPECT_EQ(ReadFile(page_), "");
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
}

// A missing file raises EFOpenError with the exact message below before OnBegin fires and before
// anything is created in the folder.
TEST_F(HtmlParserFile, MissingPageRaisesBeforeAnythingHappens) {
  THtmlParser parser;
  std::vector<std::string> events;
  BindBrackets(parser, &events);
  try {
    parser.ParseFile(page_);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + page_);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(Entries().empty());
}

// The handler throws at the second link, after 50000 bytes of text have already gone out. The page
// must remain as it was, with no temporary left behind.
TEST_F(HtmlParserFile, HandlerFailureLeavesThePageIntact) {
  const std::string original = "<a href=x>X</a>" + std::string(50000, 't') + "<img src=y>";
  WriteFile(page_, original);
  THtmlParser parser;
  parser.OnLink = [](THtmlParser&, const std::string&, const std::string&, const std::string& value,
                     const std::string&, std::string&, std::string&) {
    if (value == "y") throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(parser.ParseFile(page_), std::runtime_error);
  EXPECT_EQ(ReadFile(page_), original);
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
}

TEST_F(HtmlParserFile, WriteFailureIsReportedAndLeavesThePageIntact) {
  const std::string original = "<a href=x>X</a>" + std::string(200000, 't');
  WriteFile(page_, original);
  THtmlParser parser;
  BindBrackets(parser);
  // Files may not grow past 1000 bytes for a moment: the new page cannot be written.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  bool raised = false;
  try {
    parser.ParseFile(page_);
  } catch (const EWriteError& e) {
    raised = true;
    EXPECT_NE(e.Message().find(page_), std::string::npos) << e.Message();
  }
  // Limit and handler are restored before any assertion that could stop the test, so later tests
  // run without them.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(raised);
  EXPECT_EQ(ReadFile(page_), original);
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
}

TEST_F(HtmlParserFile, BackupFailureIsReportedAndLeavesThePageIntact) {
  const std::string original = "<a href=x>X</a>";
  WriteFile(page_, original);
  fs::create_directory(page_ + ".old");
  // A non-empty directory named like the backup cannot be replaced by a rename, so keeping the
  // backup fails. The page must stay as it was.
  WriteFile(page_ + ".old/keep", "k");  // a folder with content cannot be replaced by a rename
  THtmlParser parser;
  parser.KeepBackup = true;
  BindBrackets(parser);
  EXPECT_THROW(parser.ParseFile(page_), EWriteError);
  EXPECT_EQ(ReadFile(page_), original);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"page.htm", "page.htm.old"}));
}

// ScanFile only reads. WriteScannedPage gets one new link for two links, and the second link,
// src=y, stays as written. The file keeps its mode and no temporary remains.
TEST_F(HtmlParserFile, AScannedPageIsWrittenOverItselfWithItsPermissions) {
  WriteFile(page_, "<title>T</title><a href=x>X</a><img src=y>");
  chmod(page_.c_str(), 0640);
  THtmlParser parser;
  TPageScan scan;
  parser.ScanFile(page_, scan);
  ASSERT_TRUE(scan.Complete);
  ASSERT_EQ(scan.Links.size(), 2u);
  EXPECT_EQ(ReadFile(page_), "<title>T</title><a href=x>X</a><img src=y>") << "a scan writes nothing";
  THtmlParser::WriteScannedPage(Folder(), page_, scan, {"[x]"}, false);
  EXPECT_EQ(ReadFile(page_), "<title>T</title><a href=[x]>X</a><img src=y>");
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
  struct stat st {};
  ASSERT_EQ(stat(page_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The same file-size trick makes writing the scanned page fail with EWriteError naming the page,
// and the page must stay as it was. A scan of a missing file raises EFOpenError and leaves
// Complete false.
TEST_F(HtmlParserFile, AScannedPageThatCannotBeWrittenStaysAsItWas) {
  const std::string original = "<a href=x>X</a>" + std::string(200000, 't');
  WriteFile(page_, original);
  THtmlParser parser;
  TPageScan scan;
  parser.ScanFile(page_, scan);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  bool raised = false;
  try {
    THtmlParser::WriteScannedPage(Folder(), page_, scan, {"[x]"}, false);
  } catch (const EWriteError& e) {
    raised = true;
    EXPECT_NE(e.Message().find(page_), std::string::npos) << e.Message();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(raised);
  EXPECT_EQ(ReadFile(page_), original);
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
  TPageScan missing;
  EXPECT_THROW(parser.ScanFile(page_ + ".gone", missing), EFOpenError);
  EXPECT_FALSE(missing.Complete);
}

// A page scanned from its partial file goes to its own name, over an older
// copy if there is one, and the partial file goes; no temporary is left.
TEST_F(HtmlParserFile, AScannedPartialFileIsWrittenToThePagesName) {
  // The partial file is page_ plus ".JX". After the write only page.htm remains, carrying the
  // partial file's 0640 mode, whether or not an older copy existed.
  for (const bool olderCopy : {false, true}) {
    SCOPED_TRACE(olderCopy ? "over an older copy" : "new page");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string partial = page_ + ".JX";
    WriteFile(partial, "<a href=x>X</a><img src=y>");
    chmod(partial.c_str(), 0640);
    if (olderCopy) WriteFile(page_, "the copy of an earlier run");
    THtmlParser parser;
    TPageScan scan;
    parser.ScanFile(partial, scan);
    ASSERT_TRUE(scan.Complete);
    THtmlParser::WriteScannedPage(Folder(), page_, scan, {"[x]", "[y]"}, false, partial);
    EXPECT_EQ(ReadFile(page_), "<a href=[x]>X</a><img src=[y]>");
    EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
    struct stat st {};
    ASSERT_EQ(stat(page_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// A rewrite that changes no byte makes no new file: the downloaded page takes
// its name (or stays) as it is, dated like a rewritten page. Any change, even
// one that keeps the size, is written.
TEST_F(HtmlParserFile, ARewriteThatChangesNothingKeepsTheDownloadedFile) {
  // Each case runs from a partial file and in place. newLinks {"", "z"} keeps x and replaces y
  // with a value of the same length, which still counts as a change. Removing a BASE tag counts as
  // a change too.
  struct TCase {
    const char* name;
    std::string page;
    std::vector<std::string> newLinks;
    std::string expected;
  };
  const TCase cases[] = {
      {"links kept", "<title>T</title><a href=x>X</a><img src=y>", {}, ""},
      {"a link of the same length changed",
       "<a href=x>X</a><img src=y>",
       {"", "z"},
       "<a href=x>X</a><img src=z>"},
      {"a base tag taken out", "<base href=\"http://h/\"><a href=x>X</a>", {}, "<a href=x>X</a>"},
  };
  for (const TCase& c : cases) {
    for (const bool fromPartial : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fromPartial ? ", from the partial file" : ", in place"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      const std::string source = fromPartial ? page_ + ".JX" : page_;
      WriteFile(source, c.page);
      chmod(source.c_str(), 0640);
      // The file is dated far back so that a fresh modification time after the rewrite can be
      // detected.
      const timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001
      ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
      struct stat before {};
      ASSERT_EQ(stat(source.c_str(), &before), 0);
      THtmlParser parser;
      TPageScan scan;
      parser.ScanFile(source, scan);
      ASSERT_TRUE(scan.Complete);
      THtmlParser::WriteScannedPage(Folder(), page_, scan, c.newLinks, false,
                                    fromPartial ? source : std::string());
      const bool unchanged = c.expected.empty();
      EXPECT_EQ(ReadFile(page_), unchanged ? c.page : c.expected);
      EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});
      struct stat after {};
      ASSERT_EQ(stat(page_.c_str(), &after), 0);
      // The same inode means the downloaded file was kept by rename or left in place; a new inode
      // means new bytes were written.
      EXPECT_EQ(after.st_ino == before.st_ino, unchanged) << "a new file was made only for a change";
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      EXPECT_GT(after.st_mtim.tv_sec, old[1].tv_sec) << "the page carries the time of its rewrite";
    }
  }
}

// A page that cannot be written from its partial file is saved as it was
// downloaded; when even that rename fails the partial file stays.
TEST_F(HtmlParserFile, APartialPageThatCannotBeWrittenIsSavedAsDownloaded) {
  // Writing from the partial file fails past the 1000-byte limit. The partial file is then
  // expected to take the page's name as downloaded, leaving only page.htm.
  const std::string original = "<a href=x>X</a>" + std::string(200000, 't');
  const std::string partial = page_ + ".JX";
  WriteFile(partial, original);
  THtmlParser parser;
  TPageScan scan;
  parser.ScanFile(partial, scan);
  ASSERT_TRUE(scan.Complete);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(THtmlParser::WriteScannedPage(Folder(), page_, scan, {"[x]"}, false, partial), EWriteError);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(ReadFile(page_), original);
  EXPECT_EQ(Entries(), std::vector<std::string>{"page.htm"});

  // A folder with content in the page's place: neither rename can happen.
  fs::remove(page_);
  WriteFile(partial, original);
  // A non-empty directory at the page's name blocks both the rewrite and the fallback rename.
  // EWriteError is raised and the partial file stays with its bytes.
  fs::create_directories(page_ + "/inside");
  EXPECT_THROW(THtmlParser::WriteScannedPage(Folder(), page_, scan, {"[x]"}, false, partial), EWriteError);
  EXPECT_EQ(ReadFile(partial), original);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"page.htm", "page.htm.JX"}));
}

}  // namespace
}  // namespace quarrion
