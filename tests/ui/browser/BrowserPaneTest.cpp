#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "tests/support/LoopbackServers.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/browser/BrowserPane.h"
#include "ui/frmMain.h"

// The web engine's own code deletes some objects through a base of another
// size; that is its fault, not this program's, and would stop every test here.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
#endif

namespace quarrion {
namespace {

namespace fs = std::filesystem;

constexpr int kLoadTimeoutMs = 60000;

// Runs `script` in the shown page the way the program's own scripts run,
// apart from the page's: saved pages run none of their own.
void RunInPage(TBrowserPane& pane, const QString& script) {
  pane.View()->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
}

// A UDP socket on 127.0.0.1 that tells whether any packet reached it.
class TUdpListener {
 public:
  TUdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~TUdpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // What arrived so far, a line of hex per packet; empty when nothing did.
  std::string Received() const {
    std::string packets;
    unsigned char packet[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, packet, sizeof packet, MSG_DONTWAIT);
      if (n < 0) return packets;
      char hex[4];
      for (ssize_t i = 0; i < std::min<ssize_t>(n, 24); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", packet[i]);
        packets += hex;
      }
      packets += '\n';
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A handler that answers every request with a page whose own script names it
// `title`, so the title says the page's scripts ran.
testsupport::TLoopbackServer::Handler WebPage(const std::string& title) {
  return [title](testsupport::TConn& conn) {
    std::string request;
    if (!conn.ReadUntil("\r\n\r\n", request)) return;
    const std::string body = "<html><head><title>loading</title><script>document.title = '" + title +
                             "';</script></head><body>" + title + "</body></html>";
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

// A project folder holding saved pages of the fixture site, as a crawl leaves them.
class BrowserPaneTest : public testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApp();
    char pattern[] = "/tmp/quarrion-browserXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    site_ = root_ / "Fixture" / "127.0.0.1";
    fs::create_directories(site_);
    for (const char* name : {"index.html", "a.html", "target.html", "style.css"})
      fs::copy_file(fs::path(QUARRION_FIXTURES_DIR) / "site" / name, site_ / name);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  QString Page(const char* name) const { return QString::fromStdString((site_ / name).string()); }
  QString CopyFolder() const { return QString::fromStdString((root_ / "Fixture").string()); }
  // The pane as the window shows it for the fixture's copy.
  void ShowOnCopy(TBrowserPane& pane) const {
    pane.SetProjectFolder(CopyFolder());
    pane.resize(800, 600);
    pane.show();
  }
  void Save(const char* name, const std::string& html) const { std::ofstream(site_ / name) << html; }

  // Opens `address` the way `open` does and waits for the navigation to complete.
  bool Load(TBrowserPane& pane, const std::function<void()>& open) {
    QSignalSpy done(&pane, &TBrowserPane::NavigationCompleted);
    open();
    return QTest::qWaitFor([&] { return !done.isEmpty(); }, kLoadTimeoutMs);
  }

  // What the pane says in the status bar once `act` is done: empty when it
  // says nothing within the deadline.
  QString StatusAfter(TBrowserPane& pane, const std::function<void()>& act) {
    QSignalSpy status(&pane, &TBrowserPane::StatusTextChanged);
    act();
    const auto said = [&] {
      for (const QList<QVariant>& text : status)
        if (!text.first().toString().isEmpty()) return text.first().toString();
      return QString();
    };
    // A pane that says nothing is the caller's to judge: the empty text.
    static_cast<void>(QTest::qWaitFor([&] { return !said().isEmpty(); }, kLoadTimeoutMs));
    return said();
  }

  fs::path root_;
  fs::path site_;
};

TEST_F(BrowserPaneTest, SavedPageOpensWithItsTitleAndIsRecorded) {
  TBrowserPane pane;
  ShowOnCopy(pane);
  EXPECT_EQ(pane.View(), nullptr);  // no page asked for yet

  QSignalSpy activated(&pane, &TBrowserPane::ActivateRequested);
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("index.html")); }));
  ASSERT_NE(pane.Profile(), nullptr);
  EXPECT_TRUE(pane.Profile()->isOffTheRecord());
  EXPECT_FALSE(
      pane.Profile()->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls));
  EXPECT_EQ(activated.count(), 1);
  EXPECT_EQ(pane.View()->title(), "Fixture home");
  EXPECT_EQ(pane.History().Addresses(), QStringList{Page("index.html")});
  EXPECT_EQ(pane.History().Titles(), QStringList{"Fixture home"});
  EXPECT_EQ(pane.AddressList(), QStringList{Page("index.html")});
  EXPECT_EQ(pane.AddressText(), Page("index.html"));
  EXPECT_FALSE(pane.Busy());
  EXPECT_FALSE(pane.BackAction()->isEnabled());
}

TEST_F(BrowserPaneTest, BackAndForwardMoveThroughTheOwnHistory) {
  TBrowserPane pane;
  ShowOnCopy(pane);
  for (const char* name : {"index.html", "a.html", "target.html"})
    ASSERT_TRUE(Load(pane, [&] { pane.Show(Page(name)); })) << name;
  EXPECT_EQ(pane.History().Index(), 2);
  EXPECT_EQ(pane.AddressList(), (QStringList{Page("target.html"), Page("a.html"), Page("index.html")}));
  ASSERT_EQ(pane.BackMenu()->actions().size(), 2);
  EXPECT_EQ(pane.BackMenu()->actions()[0]->text(), "Page A");
  EXPECT_TRUE(pane.BackAction()->isEnabled());
  EXPECT_FALSE(pane.ForwardAction()->isEnabled());

  ASSERT_TRUE(Load(pane, [&] { pane.BackAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Page A");
  EXPECT_EQ(pane.History().Index(), 1);
  // Back from the menu's second entry: two places.
  ASSERT_TRUE(Load(pane, [&] { pane.ForwardAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Target");
  ASSERT_TRUE(Load(pane, [&] { pane.BackMenu()->actions()[1]->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Fixture home");
  EXPECT_EQ(pane.History().Index(), 0);
  EXPECT_EQ(pane.History().Count(), 3);
  EXPECT_FALSE(pane.BackAction()->isEnabled());
  EXPECT_TRUE(pane.ForwardAction()->isEnabled());
  ASSERT_EQ(pane.ForwardMenu()->actions().size(), 2);
  EXPECT_EQ(pane.ForwardMenu()->actions()[1]->text(), "Target");
  ASSERT_TRUE(Load(pane, [&] { pane.ForwardAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Page A");

  // Refresh loads the page again and records nothing, nor reorders the list.
  const QStringList list = pane.AddressList();
  ASSERT_TRUE(Load(pane, [&] { pane.RefreshAction()->trigger(); }));
  EXPECT_EQ(pane.History().Count(), 3);
  EXPECT_EQ(pane.History().Index(), 1);
  EXPECT_EQ(pane.AddressList(), list);

  // A new page from the middle drops the page ahead.
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("index.html")); }));
  EXPECT_EQ(pane.History().Addresses(),
            (QStringList{Page("index.html"), Page("a.html"), Page("index.html")}));
  EXPECT_FALSE(pane.ForwardAction()->isEnabled());
}

TEST_F(BrowserPaneTest, SavedPageShowsItsPicturesButReadsNothingOutsideTheCopy) {
  // The secret lies next to the project folder; the page's own picture inside it.
  std::ofstream(root_ / "secret.txt") << "the user's secret";
  fs::copy_file(fs::path(QUARRION_FIXTURES_DIR) / "site" / "img" / "logo.gif", site_ / "logo.gif");
  Save("thief.html",
       "<html><head><title>waiting</title><script>document.title = 'ran';</script></head>"
       "<body><img src='logo.gif'></body></html>");
  TBrowserPane pane;
  pane.SetProjectFolder(CopyFolder());
  pane.show();
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("thief.html")); }));
  // The page's own script never ran.
  EXPECT_EQ(pane.View()->title(), "waiting");
  // A read the page makes (here made for it) outside the copy is refused.
  RunInPage(pane,
            "var picture = document.images[0].naturalWidth > 0 ? 'picture' : 'no picture';\n"
            "var x = new XMLHttpRequest();\n"
            "x.onload = function() { document.title = picture + ',read:' + x.responseText; };\n"
            "x.onerror = function() { document.title = picture + ',refused'; };\n"
            "try { x.open('GET', '../../secret.txt'); x.send(); } catch (e) { x.onerror(); }\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane.View()->title().contains(','); }, kLoadTimeoutMs));
  EXPECT_EQ(pane.View()->title(), "picture,refused");
  EXPECT_TRUE(pane.LocalFileAllowed(Page("a.html")));
  EXPECT_FALSE(pane.LocalFileAllowed(QString::fromStdString((root_ / "secret.txt").string())));
  EXPECT_FALSE(pane.LocalFileAllowed(Page("../../secret.txt")));
}

// "View Project" in the window shows the copy's start page in the browser pane.
TEST_F(BrowserPaneTest, ViewProjectBrowsesTheSavedCopy) {
  TfrmMain window;
  TCrawlController& c = window.Controller();
  c.ProjectOptions.ProjectName = "Fixture";
  c.ProjectOptions.RootPath = root_.string() + "/";
  c.ProjectOptions.ProjectFile = (root_ / "Fixture.qpr").string();
  c.ProjectOptions.LocalUrl = "127.0.0.1/index.html";
  c.ProjectOptions.TotalLink = 4;
  c.ProjectOptions.TotalError = 0;
  TBrowserPane* pane = window.BrowserPane();
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->ProjectFolder(), "");
  // Opening the project gives its pages the copy's folder, and only that.
  c.SetProjectState(kStateComplete);
  EXPECT_EQ(pane->ProjectFolder(), CopyFolder() + "/");
  window.RightPages()->setCurrentIndex(0);
  ASSERT_TRUE(window.Action(TActionId::ProjectViewProject)->isEnabled());
  ASSERT_TRUE(Load(*pane, [&] { window.Action(TActionId::ProjectViewProject)->trigger(); }));
  EXPECT_EQ(window.RightPages()->currentWidget(), pane);
  EXPECT_EQ(pane->View()->title(), "Fixture home");
  EXPECT_EQ(pane->AddressText(), Page("index.html"));
  // The copy is browsed by its links too: a page's own navigation is recorded.
  ASSERT_TRUE(Load(*pane, [&] { RunInPage(*pane, "location.href = 'a.html';"); }));
  EXPECT_EQ(pane->View()->title(), "Page A");
  EXPECT_EQ(pane->History().Count(), 2);
  // Nothing a run changes moves it; closing the project takes it away.
  c.ProjectOptions.ProjectFile = "/Fixture.qpr";
  c.SetProjectState(kStateRunning);
  EXPECT_EQ(pane->ProjectFolder(), CopyFolder() + "/");
  c.SetProjectState(kStateNoProject);
  EXPECT_EQ(pane->ProjectFolder(), "");
  EXPECT_FALSE(pane->LocalFileAllowed(Page("index.html")));
}

// A saved page tries every way out it has to addresses of its own: none of
// them reaches the listeners. The live page the person opens still loads.
TEST_F(BrowserPaneTest, SavedPageReachesNoNetworkAddress) {
  std::mutex lock;
  std::string arrived;
  testsupport::TLoopbackServer leak([&](testsupport::TConn& conn) {
    std::string bytes;
    conn.ReadSome(bytes, 2000);
    std::lock_guard guard(lock);
    arrived += "[" + bytes.substr(0, 80) + "]";
  });
  TUdpListener udp;
  ASSERT_NE(udp.Port(), 0);
  testsupport::TLoopbackServer live([](testsupport::TConn& conn) {
    std::string request;
    if (!conn.ReadUntil("\r\n\r\n", request)) return;
    const std::string body =
        "<html><head><title>live</title><script>document.title = 'Live page';</script></head>"
        "<body>live</body></html>";
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  // The ways out a page's scripts have, to the listeners (@TCP@ and @UDP@).
  std::string requests = R"(var tried = [];
function attempt(name, f) { try { f(); tried.push(name); } catch (e) { tried.push(name + '!'); } }
attempt('fetch', function() { fetch('http://@TCP@/fetch?d=secret').catch(function() {}); });
attempt('xhr', function() { var x = new XMLHttpRequest(); x.open('POST', 'http://@TCP@/xhr'); x.send('secret'); });
attempt('websocket', function() { new WebSocket('ws://@TCP@/?d=secret'); });
attempt('beacon', function() { navigator.sendBeacon('http://@TCP@/beacon', 'secret'); });
attempt('events', function() { new EventSource('http://@TCP@/events'); });
attempt('window', function() { window.open('http://@TCP@/window'); });
attempt('form', function() { document.getElementById('form').submit(); });
attempt('ping', function() { document.getElementById('ping').click(); });
)";
  // Those no request check sees: real-time connections from the page and from
  // a blank frame it made, over a STUN server (UDP) and a TURN server (TCP),
  // and a session over UDP.
  const std::string sockets = R"(
attempt('transport', function() { new WebTransport('https://@UDP@/').ready.catch(function() {}); });
function connect(w) {
  var pc = new w.RTCPeerConnection({iceServers: [{urls: 'stun:@UDP@'},
      {urls: 'turn:@TCP@?transport=tcp', username: 'u', credential: 'p'}]});
  pc.createDataChannel('d');
  pc.createOffer().then(function(o) { return pc.setLocalDescription(o); });
}
var frame = document.createElement('iframe');
document.body.appendChild(frame);
attempt('rtc', function() { connect(window); connect(frame.contentWindow); });
document.title = 'page script ran';
)";
  std::string page = R"(<html><head><title>saved</title>
<link rel='prefetch' href='http://@TCP@/prefetch'>
<link rel='preconnect' href='http://@TCP@'>
<link rel='stylesheet' href='http://@TCP@/style.css'>
</head><body><img src='http://@TCP@/img.gif'>
<iframe name='sink'></iframe><iframe src='http://@TCP@/frame'></iframe><iframe src='refresh.html'></iframe>
<form id='form' method='post' action='http://@TCP@/post' target='sink'><input name='d' value='secret'></form>
<a id='ping' ping='http://@TCP@/ping' href='#pinged'>ping</a>
<script>)" + requests +
                     sockets + "</script></body></html>";
  const auto fill = [](std::string& text, const std::string& mark, const std::string& address) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), address);
  };
  std::string refresh =
      "<html><head><meta http-equiv='refresh' content='0; url=http://@TCP@/refresh'></head></html>";
  for (std::string* text : {&requests, &page, &refresh}) {
    fill(*text, "@TCP@", "127.0.0.1:" + std::to_string(leak.Port()));
    fill(*text, "@UDP@", "127.0.0.1:" + std::to_string(udp.Port()));
  }
  Save("leak.html", page);
  Save("refresh.html", refresh);

  TBrowserPane pane;
  ShowOnCopy(pane);
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("leak.html")); }));
  EXPECT_EQ(pane.View()->title(), "saved");
  // The page's scripts do not run; what they would ask for, asked for from
  // the page all the same, is refused, as are the person's clicks on its
  // form and links.
  RunInPage(pane, QString::fromStdString(requests) + "document.title = 'tried ' + tried.join(',');");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane.View()->title().startsWith("tried"); }, kLoadTimeoutMs));
  const QString tried = pane.View()->title();
  EXPECT_EQ(tried, "tried fetch,xhr,websocket,beacon,events,window,form,ping");

  // The person's own live address browses normally (its page's scripts run),
  // and anything the saved page sent meanwhile has had the time of a whole
  // page load to arrive.
  ASSERT_TRUE(Load(pane, [&] {
    pane.Show(QString::fromStdString("http://127.0.0.1:" + std::to_string(live.Port()) + "/"));
  }));
  EXPECT_EQ(pane.View()->title(), "Live page");
  EXPECT_EQ(live.Accepted(), 1);
  QTest::qWait(0);
  std::lock_guard guard(lock);
  EXPECT_EQ(leak.Accepted(), 0) << arrived << " " << tried.toStdString();
  EXPECT_EQ(udp.Received(), "") << tried.toStdString();
}

// A page's own loads never widen what the pages may read: not a blocked load,
// not the person's Refresh or Back after it, not an address typed by hand.
TEST_F(BrowserPaneTest, PagesNeverWidenTheLocalFilesTheyMayRead) {
  TBrowserPane pane;
  pane.SetProjectFolder(CopyFolder());
  const QString folder = pane.ProjectFolder();
  EXPECT_EQ(folder, CopyFolder() + "/");
  pane.show();
  for (const char* name : {"index.html", "a.html"})
    ASSERT_TRUE(Load(pane, [&] { pane.Show(Page(name)); })) << name;
  QSignalSpy finished(pane.View()->page(), &QWebEnginePage::loadFinished);
  RunInPage(pane, "location.href = 'file:///';");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kLoadTimeoutMs));
  EXPECT_FALSE(finished.first().first().toBool());
  EXPECT_EQ(pane.AddressText(), Page("a.html"));
  EXPECT_EQ(pane.History().Count(), 2);

  ASSERT_TRUE(Load(pane, [&] { pane.RefreshAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Page A");
  ASSERT_TRUE(Load(pane, [&] { pane.BackAction()->trigger(); }));
  EXPECT_EQ(pane.View()->title(), "Fixture home");
  // The person asking for a file outside the copy is refused it too.
  pane.Show("/etc/");
  pane.Refresh();
  EXPECT_EQ(pane.ProjectFolder(), folder);
  EXPECT_FALSE(pane.LocalFileAllowed("/etc/passwd"));
  EXPECT_TRUE(pane.LocalFileAllowed(Page("a.html")));

  pane.SetProjectFolder({});
  EXPECT_FALSE(pane.LocalFileAllowed(Page("a.html")));
  pane.SetProjectFolder("relative/folder");
  EXPECT_EQ(pane.ProjectFolder(), "");
  EXPECT_FALSE(pane.LocalFileAllowed("/relative/folder/a.html"));
}

// A link to the web the person clicks, or presses Enter on, in a saved page
// is their own navigation: the live page shows the address (its scripts
// run), the box names it and the history records it, and Back brings the
// saved page again. The ping the link carries still goes nowhere.
TEST_F(BrowserPaneTest, WebLinkThePersonFollowsInASavedPageOpensLive) {
  testsupport::TLoopbackServer web(WebPage("Web page"));
  testsupport::TLoopbackServer leak([](testsupport::TConn&) {});
  const QString target = QString("http://127.0.0.1:%1/docs/install.html").arg(web.Port());
  Save("links.html",
       "<html><head><title>Links</title></head><body style='margin:0'>"
       "<a id='web' href='" +
           target.toStdString() + "' ping='http://127.0.0.1:" + std::to_string(leak.Port()) +
           "/ping' style='display:block;height:400px'>"
           "Other Installation Methods</a></body></html>");
  const struct {
    const char* Name;
    std::function<void(QWidget*)> Follow;
  } ways[] = {
      {"click", [](QWidget* view) { QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(100, 100)); }},
      {"Enter",
       [](QWidget* view) {
         QTest::keyClick(view, Qt::Key_Tab);
         QTest::keyClick(view, Qt::Key_Return);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.Name);
    const int served = web.Accepted();
    TBrowserPane pane;
    pane.SetProjectFolder(CopyFolder());
    pane.resize(800, 600);
    pane.show();
    ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("links.html")); }));
    // The page is drawn before the person can aim at it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.View()->focusProxy() != nullptr; }, kLoadTimeoutMs));
    QWidget* view = pane.View()->focusProxy();
    view->setFocus();
    ASSERT_TRUE(Load(pane, [&] { way.Follow(view); }));
    EXPECT_EQ(web.Accepted(), served + 1);
    EXPECT_EQ(pane.AddressText(), target);
    EXPECT_EQ(pane.View()->title(), "Web page");
    EXPECT_EQ(pane.History().Addresses(), (QStringList{Page("links.html"), target}));

    ASSERT_TRUE(Load(pane, [&] { pane.BackAction()->trigger(); }));
    EXPECT_EQ(pane.View()->title(), "Links");
    EXPECT_EQ(pane.AddressText(), Page("links.html"));
    EXPECT_TRUE(pane.ForwardAction()->isEnabled());
  }
  EXPECT_EQ(leak.Accepted(), 0);
}

// What a saved page does by itself never takes it to the web, not even when
// the engine calls it a link click: a refresh at once or later, a script's
// move, and a form the person sends. Each is refused with a word in the
// status bar, and the saved page stays in view under its own address.
TEST_F(BrowserPaneTest, SavedPageGoesToTheWebOnlyByThePersonsLink) {
  testsupport::TLoopbackServer web(WebPage("Web page"));
  const std::string target = "http://127.0.0.1:" + std::to_string(web.Port()) + "/";
  const auto saved = [&](const char* name, const std::string& head, const std::string& body) {
    Save(name, "<html><head><title>" + std::string(name) + "</title>" + head +
                   "</head><body style='margin:0'>" + body + "</body></html>");
    return Page(name);
  };
  TBrowserPane pane;
  ShowOnCopy(pane);
  const QString byItself = QString::fromStdString("A saved page may not open " + target + " by itself");
  const struct {
    QString Page;
    std::function<void()> Act;
    QString Said;
  } cases[] = {
      {saved("refresh.html", "<meta http-equiv='refresh' content='0; url=" + target + "'>", ""), [] {},
       byItself},
      {saved("later.html", "<meta http-equiv='refresh' content='2; url=" + target + "'>", ""), [] {},
       byItself},
      {saved("script.html", "", ""),
       [&] { RunInPage(pane, QString::fromStdString("location.href = '" + target + "';")); }, byItself},
      {saved("form.html", "",
             "<form method='post' action='" + target +
                 "'><button style='display:block;width:400px;height:300px'>Send</button>"
                 "<input type='hidden' name='d' value='x'></form>"),
       [&] { QTest::mouseClick(pane.View()->focusProxy(), Qt::LeftButton, {}, QPoint(100, 150)); },
       QString::fromStdString("A saved page may not send a form to " + target)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Page.toStdString());
    const QString said = StatusAfter(pane, [&] {
      ASSERT_TRUE(Load(pane, [&] { pane.Show(c.Page); }));
      c.Act();
    });
    EXPECT_EQ(said, c.Said);
    EXPECT_EQ(pane.AddressText(), c.Page);
    EXPECT_EQ(pane.View()->url(), QUrl::fromLocalFile(c.Page));
  }
  EXPECT_EQ(web.Accepted(), 0);
}

// A load that shows nothing (a saved file the pane cannot show, a file it may
// not read or that is not there) leaves the page in view with the box naming
// it, whichever page it was, and says why; a load the engine answers with its
// own reason is that page, named and recorded, and Back leaves it.
TEST_F(BrowserPaneTest, ALoadThatShowsNothingLeavesThePageInViewNamed) {
  testsupport::TLoopbackServer web(WebPage("Web page"));
  const QString live = QString("http://127.0.0.1:%1/").arg(web.Port());
  Save("manual.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.html") << "<html><head><title>Secret</title></head></html>";
  fs::create_directory_symlink(outside, site_ / "lnk");
  // A port nothing listens on any more.
  uint16_t closedPort = 0;
  {
    testsupport::TLoopbackServer gone([](testsupport::TConn&) {});
    closedPort = gone.Port();
  }
  const QString unreachable = QString("http://127.0.0.1:%1/").arg(closedPort);

  TBrowserPane pane;
  ShowOnCopy(pane);
  const struct {
    QString From;
    QString Title;
    QString Asked;
    QString Said;
  } cases[] = {
      {Page("a.html"), "Page A", Page("manual.pdf"), "Cannot show " + Page("manual.pdf") + " in the browser"},
      {live, "Web page", Page("manual.pdf"), "Cannot show " + Page("manual.pdf") + " in the browser"},
      {Page("a.html"), "Page A", Page("lnk/secret.html"),
       Page("lnk/secret.html") + " is outside the project's folder"},
      {live, "Web page", Page("missing.html"), "Cannot find " + Page("missing.html")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asked.toStdString());
    ASSERT_TRUE(Load(pane, [&] { pane.Show(c.From); }));
    const int recorded = pane.History().Count();
    EXPECT_EQ(StatusAfter(pane, [&] { pane.Show(c.Asked); }), c.Said);
    EXPECT_EQ(pane.AddressText(), c.From);
    EXPECT_EQ(pane.View()->url(), TBrowserPane::UrlOf(c.From));
    EXPECT_EQ(pane.View()->title(), c.Title);
    EXPECT_EQ(pane.History().Count(), recorded);
  }

  QString said;
  ASSERT_TRUE(Load(pane, [&] { said = StatusAfter(pane, [&] { pane.Show(unreachable); }); }));
  EXPECT_TRUE(said.startsWith("Cannot open " + unreachable + ": ")) << said.toStdString();
  EXPECT_EQ(pane.AddressText(), unreachable);
  EXPECT_EQ(pane.History().Addresses().last(), unreachable);
  ASSERT_TRUE(Load(pane, [&] { pane.BackAction()->trigger(); }));
  EXPECT_EQ(pane.AddressText(), live);
  EXPECT_EQ(pane.View()->title(), "Web page");
}

// The reason a link's page is not shown stays in the status bar when the
// pointer leaves the link (the engine then says the empty text), until the
// next navigation or until the window says something of its own.
TEST_F(BrowserPaneTest, ARefusedLinksReasonStaysWhenThePointerLeavesTheLink) {
  Save("manual.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  Save("links.html",
       "<html><head><title>Links</title></head><body style='margin:0'>"
       "<a href='manual.pdf' style='display:block;height:200px'>The manual</a></body></html>");
  TBrowserPane pane;
  ShowOnCopy(pane);
  const QString reason = "Cannot show " + Page("manual.pdf") + " in the browser";
  QWidget* view = nullptr;
  const auto clickLink = [&] {
    ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("links.html")); }));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (view = pane.View()->focusProxy()) != nullptr; }, kLoadTimeoutMs));
    ASSERT_EQ(StatusAfter(pane, [&] { QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(100, 100)); }),
              reason);
  };
  // Onto the link and off it again: the link's address, then the reason. A
  // busy page may let one move go by unseen, as a person's hand does: the
  // pointer moves a pixel more each time until the page has seen it.
  const auto hoverAndLeave = [&] {
    QSignalSpy said(&pane, &TBrowserPane::StatusTextChanged);
    const auto onLink = [&] {
      return !said.isEmpty() && said.last().first().toString().endsWith("manual.pdf");
    };
    const auto moveUntil = [&](int y, const std::function<bool()>& seen) {
      int nudge = 0;
      return QTest::qWaitFor(
          [&] {
            if (seen()) return true;
            QTest::mouseMove(view, QPoint(120 + nudge++ % 8, y));
            QTest::qWait(50);
            return seen();
          },
          kLoadTimeoutMs);
    };
    const bool over = moveUntil(80, onLink);
    const bool off = over && moveUntil(400, [&] { return !onLink(); });
    return off ? said.last().first().toString() : QString("<no move seen>");
  };

  clickLink();
  EXPECT_EQ(hoverAndLeave(), reason);
  EXPECT_EQ(hoverAndLeave(), reason);
  // The window's own text takes its place for good.
  pane.ForgetReason();
  EXPECT_EQ(hoverAndLeave(), "");
  // So does the next navigation.
  clickLink();
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("links.html")); }));
  EXPECT_EQ(pane.StandingReason(), "");
  EXPECT_EQ(hoverAndLeave(), "");
}

// A right-click in the page brings up the pane's own menu: only entries that
// work here, each with an access key of its own, and each does what it says.
TEST_F(BrowserPaneTest, ThePagesMenuOffersWhatWorksHereWithAccessKeys) {
  fs::copy_file(fs::path(QUARRION_FIXTURES_DIR) / "site" / "img" / "logo.gif", site_ / "logo.gif");
  Save("menu.html",
       "<html><head><title>Menu</title></head><body style='margin:0'>"
       "<a href='a.html' style='display:block;height:100px'>Page A</a>"
       "<img src='logo.gif' style='display:block;width:100px;height:100px'>"
       "<input id='box' style='display:block;width:300px;height:40px'>"
       "<p>Plain text of the page.</p></body></html>");
  TBrowserPane pane;
  ShowOnCopy(pane);
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("a.html")); }));
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("menu.html")); }));
  QWidget* view = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (view = pane.View()->focusProxy()) != nullptr; }, kLoadTimeoutMs));
  QMenu* menu = pane.ContextMenu();
  // The menu at `at`, its entries' captions; it is closed again.
  const auto menuAt = [&](QPoint at) {
    QStringList captions;
    QTest::mouseClick(view, Qt::RightButton, {}, at);
    if (!QTest::qWaitFor([&] { return menu->isVisible(); }, kLoadTimeoutMs)) return captions;
    for (QAction* entry : menu->actions())
      if (!entry->isSeparator()) captions << entry->text();
    menu->hide();
    return captions;
  };
  const auto entry = [&](const QString& caption) -> QAction* {
    for (QAction* action : menu->actions())
      if (action->text() == caption) return action;
    return nullptr;
  };
  const QPoint onLink(50, 50), onImage(50, 150), inBox(50, 220), onText(50, 280);
  const struct {
    QPoint At;
    QStringList Captions;
  } menus[] = {
      {onLink, {"&Open Link", "Copy &Link Address", "Select &All", "Go &Back", "Go &Forward", "&Refresh"}},
      {onImage, {"Copy &Image Address", "Select &All", "Go &Back", "Go &Forward", "&Refresh"}},
      {inBox,
       {"&Undo", "Re&do", "Cu&t", "&Copy", "&Paste", "Select &All", "Go &Back", "Go &Forward", "&Refresh"}},
      {onText, {"Select &All", "Go &Back", "Go &Forward", "&Refresh"}},
  };
  for (const auto& m : menus) {
    const QStringList captions = menuAt(m.At);
    EXPECT_EQ(captions, m.Captions) << captions.join(", ").toStdString();
    QSet<QChar> keys;
    for (const QString& caption : captions) {
      const qsizetype mark = caption.indexOf('&');
      ASSERT_GE(mark, 0) << caption.toStdString();
      EXPECT_FALSE(keys.contains(caption[mark + 1].toLower())) << caption.toStdString();
      keys.insert(caption[mark + 1].toLower());
    }
  }

  // Each entry at work.
  QClipboard* clipboard = QApplication::clipboard();
  const auto copied = [&](QPoint at, const QString& caption,
                          const std::function<bool(const QMimeData&)>& holds) {
    clipboard->clear();
    menuAt(at);
    entry(caption)->trigger();
    return QTest::qWaitFor(
        [&] {
          const QMimeData* data = clipboard->mimeData();
          return data != nullptr && holds(*data);
        },
        kLoadTimeoutMs);
  };
  const auto address = [](const QString& page) {
    return [page](const QMimeData& data) { return QUrl(data.text()) == QUrl::fromLocalFile(page); };
  };
  EXPECT_TRUE(copied(onLink, "Copy &Link Address", address(Page("a.html"))));
  EXPECT_TRUE(copied(onImage, "Copy &Image Address", address(Page("logo.gif"))));
  // Paste into the box, then select it all and cut it.
  clipboard->setText("typed by the clipboard");
  int reads = 0;
  const auto boxValue = [&] {
    const QString mark = QString("box%1:").arg(++reads);
    RunInPage(pane, "document.title = '" + mark + "' + document.getElementById('box').value;");
    QString value;
    static_cast<void>(
        QTest::qWaitFor([&] { return (value = pane.View()->title()).startsWith(mark); }, kLoadTimeoutMs));
    return value.mid(mark.size()).toStdString();
  };
  // Paste and Cut reach the page's box a while after their entry is chosen:
  // the box is read until it holds `wanted` or the time is up, and the last
  // value read is given.
  const auto boxSettledAt = [&](const std::string& wanted) {
    std::string value;
    static_cast<void>(QTest::qWaitFor([&] { return (value = boxValue()) == wanted; }, kLoadTimeoutMs));
    return value;
  };
  menuAt(inBox);
  entry("&Paste")->trigger();
  EXPECT_EQ(boxSettledAt("typed by the clipboard"), "typed by the clipboard");
  menuAt(inBox);
  entry("Select &All")->trigger();
  menuAt(inBox);
  clipboard->clear();
  entry("Cu&t")->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard->text() == "typed by the clipboard"; }, kLoadTimeoutMs));
  EXPECT_EQ(boxSettledAt(""), "");
  // Select All, then Copy of the page's text.
  menuAt(onText);
  entry("Select &All")->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane.View()->hasSelection(); }, kLoadTimeoutMs));
  clipboard->clear();
  ASSERT_EQ(menuAt(onText).first(), "&Copy");
  entry("&Copy")->trigger();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return clipboard->text().contains("Plain text of the page."); }, kLoadTimeoutMs));

  // Open Link goes where the link leads, and the history entries move through the pane's own history.
  menuAt(onLink);
  ASSERT_TRUE(Load(pane, [&] { entry("&Open Link")->trigger(); }));
  EXPECT_EQ(pane.AddressText(), Page("a.html"));
  EXPECT_EQ(pane.View()->title(), "Page A");
  const struct {
    const char* Caption;
    QString Address;
  } moves[] = {
      {"Go &Back", Page("menu.html")}, {"Go &Forward", Page("a.html")}, {"&Refresh", Page("a.html")}};
  for (const auto& move : moves) {
    menuAt(onText);
    QAction* action = entry(move.Caption);
    ASSERT_NE(action, nullptr) << move.Caption;
    ASSERT_TRUE(action->isEnabled()) << move.Caption;
    ASSERT_TRUE(Load(pane, [&] { action->trigger(); })) << move.Caption;
    EXPECT_EQ(pane.AddressText(), move.Address) << move.Caption;
  }
}

// Links in a copy from elsewhere are judged by where they lead: one out of
// the folder (to a folder, by a relative link, or stepped out of with "..")
// reads nothing there, neither framed in a saved page nor asked for; one that
// stays inside still shows its page, and a project folder that is itself a
// link stands for its target.
TEST_F(BrowserPaneTest, LinksInTheCopyAreJudgedByWhereTheyLead) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "secret.html")
      << "<html><head><title>Secret</title></head><body>secret</body></html>";
  fs::create_directory_symlink(outside, site_ / "lnk");
  fs::create_directory_symlink("../../outside", site_ / "rel");
  fs::create_directory_symlink(outside / "sub", site_ / "deep");
  fs::create_symlink(outside / "later.html", site_ / "dangling.html");
  fs::create_symlink("a.html", site_ / "alias.html");
  fs::create_directory_symlink(".", site_ / "here");
  ASSERT_EQ(::mkfifo((site_ / "pipe.html").c_str(), 0600), 0);
  fs::create_directory_symlink(root_ / "Fixture", root_ / "Linked");
  const auto text = [](const fs::path& path) { return QString::fromStdString(path.string()); };

  TBrowserPane pane;
  pane.SetProjectFolder(CopyFolder());
  const struct {
    fs::path Path;
    bool Allowed;
  } files[] = {
      {site_ / "a.html", true},
      {site_ / "alias.html", true},
      {site_ / "here" / "a.html", true},
      // ".." after a link steps up from its target, here back into the copy.
      {site_ / "lnk" / ".." / "Fixture" / "127.0.0.1" / "a.html", true},
      {site_ / "lnk" / "secret.html", false},
      {site_ / "rel" / "secret.html", false},
      {site_ / "deep" / ".." / "secret.html", false},
      {site_ / "dangling.html", false},
      {site_ / "missing.html", false},
      {site_ / "pipe.html", false},
  };
  for (const auto& c : files) EXPECT_EQ(pane.LocalFileAllowed(text(c.Path)), c.Allowed) << c.Path;

  // Asked for, each says why it is not shown: a pipe or a device inside the
  // copy is no file a page is read from, wherever a link to it stands.
  fs::create_symlink("pipe.html", site_ / "pipe-link.html");
  fs::create_symlink("/dev/null", site_ / "null-link.html");
  const bool device = ::mknod((site_ / "null.html").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const struct {
    fs::path Path;
    const char* Reason;
  } refused[] = {
      {site_ / "pipe.html", " is not a regular file"},
      {site_ / "pipe-link.html", " is not a regular file"},
      {site_ / "null.html", device ? " is not a regular file" : nullptr},
      {site_ / "null-link.html", " is outside the project's folder"},
      {site_ / "lnk" / "secret.html", " is outside the project's folder"},
  };
  for (const auto& c : refused) {
    if (c.Reason == nullptr) continue;
    EXPECT_EQ(StatusAfter(pane, [&] { pane.Show(text(c.Path)); }).toStdString(), c.Path.string() + c.Reason);
  }
  EXPECT_EQ(StatusAfter(pane, [&] { pane.Show(text(site_ / "dangling.html")); }),
            "Cannot find " + text(site_ / "dangling.html"));

  // A frame of a saved page leading out through a link stays empty; one
  // through a link inside shows its page.
  Save("framed.html",
       "<html><head><title>framed</title></head><body>"
       "<iframe src='lnk/secret.html'></iframe><iframe src='rel/secret.html'></iframe>"
       "<iframe src='alias.html'></iframe></body></html>");
  pane.show();
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("framed.html")); }));
  RunInPage(
      pane,
      "var titles = [];\n"
      "for (var i = 0; i < frames.length; ++i) {\n"
      "  try { titles.push(frames[i].document.title || 'empty'); } catch (e) { titles.push('refused'); }\n"
      "}\n"
      "document.title = 'frames ' + titles.join(',');\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane.View()->title().startsWith("frames"); }, kLoadTimeoutMs));
  EXPECT_FALSE(pane.View()->title().contains("Secret")) << pane.View()->title().toStdString();
  EXPECT_TRUE(pane.View()->title().endsWith(",Page A")) << pane.View()->title().toStdString();

  // The folder is resolved when it is set: a link is its target, a folder
  // not made yet its parent's real path with the rest after it.
  const struct {
    fs::path Folder;
    QString Root;
  } folders[] = {
      {root_ / "Linked", CopyFolder() + "/"},
      {root_ / "Linked" / "later" / "", CopyFolder() + "/later/"},
      {root_ / "Linked" / "later" / ".." / "..", ""},
      {site_ / "a.html", ""},
  };
  for (const auto& c : folders) {
    pane.SetProjectFolder(text(c.Folder));
    EXPECT_EQ(pane.ProjectFolder().toStdString(), c.Root.toStdString()) << c.Folder;
  }
  pane.SetProjectFolder(text(root_ / "Linked"));
  ASSERT_TRUE(Load(pane, [&] { pane.Show(text(root_ / "Linked" / "127.0.0.1" / "alias.html")); }));
  EXPECT_EQ(pane.View()->title(), "Page A");
}

// Moves inside a page load nothing, yet the box, the history and its
// buttons follow them, whoever made them.
TEST_F(BrowserPaneTest, MovesInsideAPageAreFollowed) {
  Save("long.html",
       "<html><head><title>Long page</title></head><body><a id='go' href='#part'>part</a>"
       "<div style='height:3000px'></div><h1 id='part'>Part</h1></body></html>");
  TBrowserPane pane;
  ShowOnCopy(pane);
  ASSERT_TRUE(Load(pane, [&] { pane.Show(Page("long.html")); }));
  const QString part = Page("long.html") + "#part";
  ASSERT_TRUE(Load(pane, [&] { RunInPage(pane, "document.getElementById('go').click();"); }));
  EXPECT_EQ(pane.AddressText(), part);
  EXPECT_EQ(pane.History().Addresses(), (QStringList{Page("long.html"), part}));
  EXPECT_EQ(pane.History().Titles().last(), "Long page");
  EXPECT_TRUE(pane.BackAction()->isEnabled());
  // The page's own step back.
  ASSERT_TRUE(Load(pane, [&] { RunInPage(pane, "history.back();"); }));
  EXPECT_EQ(pane.AddressText(), Page("long.html"));
  // The person's Back and Forward through places of one page.
  ASSERT_TRUE(Load(pane, [&] { pane.BackAction()->trigger(); }));
  EXPECT_EQ(pane.AddressText(), part);
  EXPECT_EQ(pane.History().Index(), 1);
  ASSERT_TRUE(Load(pane, [&] { pane.ForwardAction()->trigger(); }));
  EXPECT_EQ(pane.AddressText(), Page("long.html"));
}

TEST_F(BrowserPaneTest, AddressOfAPlaceInASavedPageOpensThatPlace) {
  Save("a#b.html", "x");
  const struct {
    QString Text;
    QString Path;
    QString Fragment;
  } cases[] = {
      {Page("a.html") + "#top", Page("a.html"), "top"},
      {Page("a.html"), Page("a.html"), ""},
      {Page("a#b.html"), Page("a#b.html"), ""},
  };
  for (const auto& c : cases) {
    const QUrl url = TBrowserPane::UrlOf(c.Text);
    EXPECT_EQ(url.toLocalFile(), c.Path) << c.Text.toStdString();
    EXPECT_EQ(url.fragment(), c.Fragment) << c.Text.toStdString();
    EXPECT_EQ(TBrowserPane::AddressOf(url), c.Text);
  }
}

// Every control of the pane's tool bar is named by what a person sees on it.
TEST_F(BrowserPaneTest, ControlsHaveAccessibleNames) {
  TBrowserPane pane;
  pane.show();
  // Wide enough for every control, and so narrow the tool bar folds some away.
  for (const int width : {800, 120}) {
    pane.resize(width, 300);
    QApplication::processEvents();
    QStringList names;
    for (QWidget* control : pane.findChildren<QWidget*>()) {
      if (!control->isVisible()) continue;
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
      if (accessible == nullptr) continue;
      const QAccessible::Role role = accessible->role();
      if (role != QAccessible::PushButton && role != QAccessible::ButtonMenu &&
          role != QAccessible::ButtonDropDown && role != QAccessible::ComboBox &&
          role != QAccessible::EditableText)
        continue;
      const QString name = accessible->text(QAccessible::Name);
      EXPECT_FALSE(name.isEmpty()) << width << " " << control->metaObject()->className() << " "
                                   << control->objectName().toStdString();
      names << name;
    }
    if (width == 800) {
      for (const char* expected : {"Go Back", "Go Forward", "Stop", "Refresh", "Go Home", "Address"})
        EXPECT_TRUE(names.contains(expected)) << expected << " in " << names.join('|').toStdString();
    }
  }
  // The address box's value stays readable as its text.
  auto* edit = pane.findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  QTest::keyClicks(edit, "www.example.com");
  QAccessibleInterface* box = QAccessible::queryAccessibleInterface(edit);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(QAccessible::Name), "Address");
  EXPECT_EQ(box->text(QAccessible::Value), "www.example.com");
  EXPECT_EQ(pane.View(), nullptr);
}

}  // namespace
}  // namespace quarrion
