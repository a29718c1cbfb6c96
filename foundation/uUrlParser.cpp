/*
 * Turns address text into its parts and into pieces of local file names. UrlDecode runs first in
 * both ParseUrl and the path sanitisers. ParseUrl loops on its own decoded text: it splits off the
 * scheme, hands the text between "://" and the first "/" to SplitAuthority, and when the last
 * query value is itself an address it parses that value in the next pass. SplitUrl, UrlDocument
 * and UrlHostPort all run through ParseUrl. DecodeHtmlEntities first turns each named entity into
 * its numeric form through HtmlEntityTable, then turns the number into a byte through
 * EntityCharMap.
 */
#include "foundation/uUrlParser.h"

#include <algorithm>
#include <utility>

#include "foundation/AsciiText.h"
#include "platform/UrlCanon.h"

namespace quarrion {

const std::array<THtmlEntity, 100> HtmlEntityTable = {{
    {"&quot;", "&#34;"},    {"&amp;", "&#38;"},     {"&lt;", "&#60;"},      {"&gt;", "&#62;"},
    {"&nbsp;", "&#160;"},   {"&iexcl;", "&#161;"},  {"&cent;", "&#162;"},   {"&pound;", "&#163;"},
    {"&curren;", "&#164;"}, {"&yen;", "&#165;"},    {"&brvbar;", "&#166;"}, {"&sect;", "&#167;"},
    {"&uml;", "&#168;"},    {"&copy;", "&#169;"},   {"&ordf;", "&#170;"},   {"&laquo;", "&#171;"},
    {"&not;", "&#172;"},    {"&shy;", "&#173;"},    {"&reg;", "&#174;"},    {"&macr;", "&#175;"},
    {"&deg;", "&#176;"},    {"&plusmn;", "&#177;"}, {"&sup2;", "&#178;"},   {"&sup3;", "&#179;"},
    {"&acute;", "&#180;"},  {"&micro;", "&#181;"},  {"&para;", "&#182;"},   {"&middot;", "&#183;"},
    {"&cedil;", "&#184;"},  {"&sup1;", "&#185;"},   {"&ordm;", "&#186;"},   {"&raquo;", "&#187;"},
    {"&frac14;", "&#188;"}, {"&frac12;", "&#189;"}, {"&frac34;", "&#190;"}, {"&iquest;", "&#191;"},
    {"&Agrave;", "&#192;"}, {"&Aacute;", "&#193;"}, {"&Acirc;", "&#194;"},  {"&Atilde;", "&#195;"},
    {"&Auml;", "&#196;"},   {"&Aring;", "&#197;"},  {"&AElig;", "&#198;"},  {"&Ccedil;", "&#199;"},
    {"&Egrave;", "&#200;"}, {"&Eacute;", "&#201;"}, {"&Ecirc;", "&#202;"},  {"&Euml;", "&#203;"},
    {"&Igrave;", "&#204;"}, {"&Iacute;", "&#205;"}, {"&Icirc;", "&#206;"},  {"&Iuml;", "&#207;"},
    {"&ETH;", "&#208;"},    {"&Ntilde;", "&#209;"}, {"&Ograve;", "&#210;"}, {"&Oacute;", "&#211;"},
    {"&Ocirc;", "&#212;"},  {"&Otilde;", "&#213;"}, {"&Ouml;", "&#214;"},   {"&times;", "&#215;"},
    {"&Oslash;", "&#216;"}, {"&Ugrave;", "&#217;"}, {"&Uacute;", "&#218;"}, {"&Ucirc;", "&#219;"},
    {"&Uuml;", "&#220;"},   {"&Yacute;", "&#221;"}, {"&THORN;", "&#222;"},  {"&szlig;", "&#223;"},
    {"&agrave;", "&#224;"}, {"&aacute;", "&#225;"}, {"&acirc;", "&#226;"},  {"&atilde;", "&#227;"},
    {"&auml;", "&#228;"},   {"&aring;", "&#229;"},  {"&aelig;", "&#230;"},  {"&ccedil;", "&#231;"},
    {"&egrave;", "&#232;"}, {"&eacute;", "&#233;"}, {"&ecirc;", "&#234;"},  {"&euml;", "&#235;"},
    {"&igrave;", "&#236;"}, {"&iacute;", "&#237;"}, {"&icirc;", "&#238;"},  {"&iuml;", "&#239;"},
    {"&eth;", "&#240;"},    {"&ntilde;", "&#241;"}, {"&ograve;", "&#242;"}, {"&oacute;", "&#243;"},
    {"&ocirc;", "&#244;"},  {"&otilde;", "&#245;"}, {"&ouml;", "&#246;"},   {"&divide;", "&#247;"},
    {"&oslash;", "&#248;"}, {"&ugrave;", "&#249;"}, {"&uacute;", "&#250;"}, {"&ucirc;", "&#251;"},
    {"&uuml;", "&#252;"},   {"&yacute;", "&#253;"}, {"&thorn;", "&#254;"},  {"&yuml;", "&#255;"},
}};

namespace {

constexpr std::array<uint8_t, 256> MakeEntityCharMap() {
  std::array<uint8_t, 256> map{};
  // A numeric entity for a control byte or for 160 becomes a plain blank; every other value 0..255
  // maps to itself.
  for (int n = 0; n < 256; ++n) map[n] = static_cast<uint8_t>((n < 32 || n == 160) ? ' ' : n);
  return map;
}

// Reads a short run of decimal or hexadecimal digits; nothing else (no sign, no blank) is a number.
bool ReadEntityNumber(std::string_view digits, bool hex, int& value) {
  // An empty run such as "&#;" or "&#x;" is no number, so the entity is left as written.
  if (digits.empty()) return false;
  value = 0;
  for (const char c : digits) {
    // HexValue is taken to give a negative value for a non-hexadecimal character; any such
    // character rejects the whole run.
    const int d = hex ? HexValue(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + d;
  }
  return true;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The value after the last "=" holds no "=", so an embedded address never embeds
// another and a chain ends at its second address; the bound only guards the loop.
constexpr int kMaxChainAddresses = 3;

// Maps the bytes no file name may hold; dots are judged by the callers.
std::string CleanSegmentChars(std::string_view decoded) {
  std::string out(decoded);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    // Dots are left alone here, so "." and ".." survive this step; SanitizePathSegment and
    // UrlPathToSafeSegments each handle those names themselves.
    if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7F) ch = '_';
  }
  return out;
}

}  // namespace

const std::array<uint8_t, 256> EntityCharMap = MakeEntityCharMap();

std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    // Text between escapes is copied in one piece. Each "%" then takes up to three characters, so
    // "a%zzb" gives "ab" and a trailing "%4" is copied as it stands.
    const auto p = s.find('%', pos);
    if (p == std::string_view::npos) break;
    out.append(s.substr(pos, p - pos));
    const std::size_t taken = std::min<std::size_t>(3, s.size() - p);
    if (taken == 3) {
      const int hi = HexValue(s[p + 1]);
      const int lo = HexValue(s[p + 2]);
      if (hi >= 0 && lo >= 0) out += static_cast<char>(hi * 16 + lo);
    } else {
      out.append(s.substr(p, taken));
    }
    pos = p + taken;
  }
  out.append(s.substr(pos));
  return out;
}

std::size_t PosN(std::string_view sub, std::string_view s, int n) {
  if (sub.empty()) return std::string_view::npos;
  if (n == -1) return s.rfind(sub);
  if (n < 1) return std::string_view::npos;
  std::size_t pos = s.find(sub);
  // Each search starts one past the previous hit, so overlapping hits count: PosN("aa", "aaa", 2)
  // is 1.
  for (int k = 1; k < n && pos != std::string_view::npos; ++k) pos = s.find(sub, pos + 1);
  return pos;
}

TAuthority SplitAuthority(std::string_view authority) {
  TAuthority out;
  // Searching for both marks from the right lets the user part hold "@" and ":". For "u:p@h:8080",
  // colon 5 lies after at 3, so Port is "8080", Host is "h", and "u:p" gives User "u" and Password
  // "p".
  std::size_t colon = authority.rfind(':');
  const std::size_t at = authority.rfind('@');
  // A ":" inside a bracketed address literal is not the port separator.
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && bracket != std::string_view::npos && colon < bracket) {
    colon = std::string_view::npos;
  }
  std::string_view userPart;
  if (colon != std::string_view::npos && (at == std::string_view::npos || colon > at)) {
    out.Port = authority.substr(colon + 1);
    const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    out.Host = authority.substr(hostStart, colon - hostStart);
    // With no "@" there is no user part, so User and Password stay empty.
    if (at == std::string_view::npos) return out;
    userPart = authority.substr(0, at);
  } else if (at != std::string_view::npos) {
    out.Host = authority.substr(at + 1);
    userPart = authority.substr(0, at);
  } else {
    out.Host = authority;
    return out;
  }
  const std::size_t split = userPart.find(':');
  out.User = userPart.substr(0, split);
  if (split != std::string_view::npos) out.Password = userPart.substr(split + 1);
  return out;
}

void ParseUrl(std::string_view url, std::string& scheme, std::string& host, std::string& path,
              std::string& document, std::string& extension, std::string& user, std::string& password,
              std::string& port) {
  const auto clearAll = [&] {
    for (std::string* out : {&scheme, &host, &path, &document, &extension, &user, &password, &port}) {
      out->clear();
    }
  };
  clearAll();
  std::string s = UrlDecode(url);

  for (int depth = 1;; ++depth) {
    const auto hash = s.find('#');
    // The fragment is cut again on every pass, because an embedded address brings its own "#".
    if (hash != std::string::npos) s.erase(hash);

    const auto sep = s.find("://");
    if (sep == std::string::npos) return clearAll();
    // On a later pass this test is made on the embedded value, so a value holding "://" behind a
    // bad scheme clears every output, including the outer address.
    if (!std::all_of(s.begin(), s.begin() + sep, IsSchemeChar)) return clearAll();

    // This clears the results of the previous pass, so only the innermost address reported.
    clearAll();
    scheme = s.substr(0, sep);
    const std::string_view rest = std::string_view(s).substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    path = rest.substr(slash);
    TAuthority authority = SplitAuthority(rest.substr(0, slash));
    host = std::move(authority.Host);
    user = std::move(authority.User);
    password = std::move(authority.Password);
    port = std::move(authority.Port);

    const auto eq = path.rfind('=');
    const auto amp = path.rfind('&');
    const auto quest = path.rfind('?');
    // The last "=" only counts when a "?" or "&" comes before it. So "/a=b/c.zip" has Document
    // "c.zip", while "/get?file=x/y.zip" has Document "y.zip".
    const bool queryValue = eq != std::string::npos && ((amp != std::string::npos && amp < eq) ||
                                                        (quest != std::string::npos && quest < eq));
    if (queryValue) {
      std::string value = path.substr(eq + 1);
      if (value.find("://") != std::string::npos && depth < kMaxChainAddresses) {
        s = std::move(value);
        continue;
      }
      const auto last = value.rfind('/');
      document = last == std::string::npos ? value : value.substr(last + 1);
    } else if (const auto last = path.rfind('/'); last != std::string::npos) {
      document = path.substr(last + 1);
    }
    // The extension keeps its dot and is taken from the last dot, so "a.tar.gz" gives ".gz".
    if (const auto dot = document.rfind('.'); dot != std::string::npos) extension = document.substr(dot);
    break;
  }

  // The document is always the tail of the path; cutting at its first occurrence
  // instead would turn "/2011/1" into "/20".
  if (!document.empty() && path.ends_with(document)) path.erase(path.size() - document.size());

  if (port.empty()) {
    if (scheme == "http") port = "80";
    if (scheme == "ftp") port = "21";
  }
}

void ParseUrlProc(std::string_view url, std::string& scheme, std::string& host, std::string& path,
                  std::string& document, std::string& extension, std::string& user, std::string& password,
                  std::string& port) {
  ParseUrl(url, scheme, host, path, document, extension, user, password, port);
}

TUrlComponent SplitUrl(std::string_view url) {
  TUrlComponent c;
  std::string extension;
  // ParseUrl needs an output for the extension, but TUrlComponent has no field for it, so it is
  // thrown away.
  ParseUrl(url, c.Protocol, c.Host, c.Path, c.Document, extension, c.UserName, c.Password, c.Port);
  return c;
}

std::string UrlDocument(std::string_view url) {
  return SplitUrl(url).Document;
}

std::string UrlHostPort(std::string_view url) {
  const TUrlComponent c = SplitUrl(url);
  return c.Port.empty() ? c.Host : c.Host + ":" + c.Port;
}

std::string PortSuffix(std::string_view port) {
  // A port that already starts with ":" is returned unchanged, so applying this twice adds only
  // one ":".
  if (port.empty() || port.front() == ':') return std::string(port);
  return ":" + std::string(port);
}

std::string DecodeHtmlEntities(std::string_view text) {
  std::string s(text);
  // Text with no "&" is returned without being scanned.
  if (s.find('&') == std::string::npos) return s;

  bool collecting = false;
  std::size_t start = 0;
  std::size_t i = 0;
  // The last character is never looked at, so an entity that ends the text stays.
  while (i + 1 < s.size()) {
    const char c = s[i];
    if (c == '&') {
      collecting = true;
      // A later "&" restarts collection, so in "&a&amp;" only the second entity is tried.
      start = i++;
      continue;
    }
    if (!collecting || (c != ';' && c != ' ')) {
      ++i;
      continue;
    }
    collecting = false;
    const std::size_t length = i - start + 1;
    const std::string_view entity = std::string_view(s).substr(start, length);
    // For "&#x41;" the digits are "x41", which loses its "x" and reads as hex 65, giving "A". A
    // blank ending "&#65 x" is replaced along with the entity, giving "Ax".
    if (length > 2 && entity[1] == '#') {
      std::string_view digits = entity.substr(2, length - 3);
      const bool hex = !digits.empty() && (digits.front() == 'x' || digits.front() == 'X');
      if (hex) digits.remove_prefix(1);
      int value = 0;
      if (digits.size() <= 3 && ReadEntityNumber(digits, hex, value) && value <= 255) {
        s.replace(start, length, 1, static_cast<char>(EntityCharMap[value]));
      }
      // Scanning resumes just after the new byte, so a decoded "&" is never read as the start of
      // another entity. "&amp;lt;" therefore becomes "&lt;", not "<".
      i = start + 1;
      continue;
    }
    // A name ended by a blank is not looked up, and an unknown name stays as written; scanning
    // goes on from the character after its "&".
    if (c == ';') {
      const auto row = std::find_if(HtmlEntityTable.begin(), HtmlEntityTable.end(),
                                    [&](const THtmlEntity& e) { return e.Name == entity; });
      if (row != HtmlEntityTable.end()) {
        // Rescan from the "&" so the numeric form is decoded next.
        s.replace(start, length, row->Numeric);
        i = start;
        continue;
      }
    }
    i = start + 1;
  }
  return s;
}

std::string CanonicalizeUrl(std::string_view url) {
  std::string canonical;
  if (!platform::InternetCanonicalizeUrl(url, canonical, kCanonicalizeBufferLength,
                                         platform::ICU_ENCODE_SPACES_ONLY)) {
    // The buffer length bounds what the system will accept; on refusal the trimmed input stands in
    // for the canonical form.
    return std::string(TrimSpace(url));
  }
  return std::string(TrimSpace(canonical));
}

void UrlToFileNameChars(std::string& s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '?' || c == ':'; }, '@');
  if (const auto pos = s.find("@//"); pos != std::string::npos) s[pos] = ':';
}

std::string SanitizePathSegment(std::string_view segment) {
  // Decoding comes before the checks, so "%2e%2e" is judged as ".." and becomes "__", and "a%2fb"
  // becomes "a_b".
  std::string name = CleanSegmentChars(UrlDecode(segment));
  if (name.empty() || name == ".") return "_";
  if (name == "..") return "__";
  return name;
}

std::vector<std::string> UrlPathToSafeSegments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  // The "<=" lets the last segment run to the end even when it is empty, so a trailing "/" or an
  // empty path ends the loop cleanly.
  while (pos <= path.size()) {
    auto end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string decoded = UrlDecode(path.substr(pos, end - pos));
    // For "a/../../b/%2e%2e/c", the first ".." removes "a" and the second finds nothing to remove.
    // "b" is added, the decoded ".." removes it, and only "c" is left.
    if (decoded == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!decoded.empty() && decoded != ".") {
      segments.push_back(CleanSegmentChars(decoded));
    }
    pos = end + 1;
  }
  return segments;
}

std::string UrlPathToSafeRelativePath(std::string_view path) {
  std::string joined;
  for (const std::string& segment : UrlPathToSafeSegments(path)) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

}  // namespace quarrion
