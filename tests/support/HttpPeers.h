// Real HTTP peers for the tests, on free 127.0.0.1 ports in scratch folders of
// their own: nginx serving a small site (static files, ranges, If-Modified-Since,
// Basic auth, redirects, a second port to redirect to) and tinyproxy as an HTTP
// proxy with or without Basic authentication. Stopped by process id when dropped.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/PeerProcess.h"

namespace testsupport {

struct TNginx {
  std::unique_ptr<TScratchDir> dir;
  std::unique_ptr<TPeerProcess> process;
  std::string error;
  uint16_t port = 0;       // the site
  uint16_t otherPort = 0;  // a second server to redirect to
  std::string SiteDir() const { return dir->Path() + "/site"; }
  std::string AccessLog() const { return dir->Path() + "/access.log"; }
};

// nginx with /private/ behind Basic auth ("alice" / "secret"), "/moved" answering
// 302 to /target.html, "/away" answering 301 to the second port's /target.html.
// Write files into SiteDir() (created here) before requesting them.
inline TNginx StartNginx() {
  TNginx n;
  n.dir = std::make_unique<TScratchDir>();
  const std::string dir = n.dir->Path();
  if (FindProgram("nginx").empty()) {
    n.error = "nginx is not installed (Debian package nginx-light)";
    return n;
  }
  std::ofstream(dir + "/htpasswd") << "alice:{PLAIN}secret\n";
  std::string mkdir = dir + "/site/private";
  std::filesystem::create_directories(mkdir);
  for (int attempt = 0; attempt < 3 && !n.process; ++attempt) {
    n.port = FreeLoopbackPort();
    n.otherPort = FreeLoopbackPort();
    if (n.otherPort == n.port) continue;
    const std::string conf = dir + "/nginx.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "user root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
          << "/error.log;\ndaemon off;\nevents { worker_connections 64; }\nhttp {\n"
          << "  include /etc/nginx/mime.types;\n  if_modified_since before;\n"
          << "  access_log " << dir << "/access.log;\n"
          << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
          << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
          << "  scgi_temp_path " << dir << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << n.port << ";\n    root " << dir << "/site;\n"
          << "    location /private/ { auth_basic \"x\"; auth_basic_user_file " << dir << "/htpasswd; }\n"
          << "    location = /moved { return 302 /target.html; }\n"
          << "    location = /away { return 301 http://127.0.0.1:" << n.otherPort << "/target.html; }\n"
          << "  }\n"
          << "  server {\n    listen 127.0.0.1:" << n.otherPort << ";\n    root " << dir << "/site;\n  }\n"
          << "}\n";
    }
    n.process = TPeerProcess::Start({"nginx", "-c", conf}, n.port, &n.error, dir + "/nginx.out");
    if (n.process && !WaitForPort(n.otherPort, 5000)) n.process.reset();
  }
  return n;
}

struct TTinyproxy {
  std::unique_ptr<TScratchDir> dir;
  std::unique_ptr<TPeerProcess> process;
  std::string error;
  uint16_t Port() const { return process ? process->Port() : 0; }
};

// tinyproxy on a free port; with user and password it wants Basic credentials.
inline TTinyproxy StartTinyproxy(const std::string& user = "", const std::string& password = "") {
  TTinyproxy t;
  t.dir = std::make_unique<TScratchDir>();
  const std::string dir = t.dir->Path();
  if (FindProgram("tinyproxy").empty()) {
    t.error = "tinyproxy is not installed (Debian package tinyproxy)";
    return t;
  }
  for (int attempt = 0; attempt < 3 && !t.process; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    const std::string conf = dir + "/tinyproxy.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
          << "PidFile \"" << dir << "/tinyproxy.pid\"\nLogFile \"" << dir << "/tinyproxy.log\"\n";
      if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    }
    t.process = TPeerProcess::Start({"tinyproxy", "-d", "-c", conf}, port, &t.error, dir + "/tinyproxy.out");
  }
  return t;
}

}  // namespace testsupport
