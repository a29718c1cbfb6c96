// latency-relay: a loopback TCP relay that makes 127.0.0.1 look like a distant
// server. Every chunk is held for the one-way latency (half the round trip) in
// each direction, and a new connection passes nothing before one round trip
// has gone by, the time a real connection set-up costs. It counts the
// connections it accepted, so a benchmark can tell how many a mirror opened.
//
//   latency-relay --to PORT --rtt MS [--listen PORT] [--count FILE]
//
// Prints "listening PORT" once it accepts; writes the number of connections
// accepted so far to FILE after each one; runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

struct TChunk {
  Clock::time_point Due;
  std::string Bytes;
};

// One direction of a relayed connection.
struct TPipe {
  int From = -1;
  int To = -1;
  std::deque<TChunk> Queue;
  size_t Sent = 0;         // bytes of the front chunk already written
  bool FromEnded = false;  // end of data seen on From
  bool ToShut = false;     // the end passed on to To
  bool Broken = false;
};

struct TPair {
  int Client = -1;
  int Server = -1;
  Clock::time_point Open;  // nothing goes either way before this
  TPipe Up, Down;
};

int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 256) != 0) {
    std::perror("latency-relay: listen");
    std::exit(1);
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Reads what From has and queues it for `due`.
void Pull(TPipe& p, Clock::time_point due) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(p.From, buffer, sizeof buffer, 0);
    if (n > 0) {
      p.Queue.push_back({due, std::string(buffer, static_cast<size_t>(n))});
      continue;
    }
    if (n == 0) p.FromEnded = true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) p.Broken = true;
    return;
  }
}

// Writes the chunks that are due.
void Push(TPipe& p, Clock::time_point now) {
  while (!p.Queue.empty() && p.Queue.front().Due <= now) {
    TChunk& c = p.Queue.front();
    const ssize_t n = send(p.To, c.Bytes.data() + p.Sent, c.Bytes.size() - p.Sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) p.Broken = true;
      return;
    }
    p.Sent += static_cast<size_t>(n);
    if (p.Sent < c.Bytes.size()) return;
    p.Queue.pop_front();
    p.Sent = 0;
  }
  if (p.FromEnded && p.Queue.empty() && !p.ToShut) {
    shutdown(p.To, SHUT_WR);
    p.ToShut = true;
  }
}

bool Done(const TPair& pair) {
  if (pair.Up.Broken || pair.Down.Broken) return true;
  return pair.Up.ToShut && pair.Down.ToShut;
}

}  // namespace

int main(int argc, char** argv) {
  int target = 0, rttMs = -1, listenPort = 0;
  std::string countFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--to")
      target = std::atoi(argv[i + 1]);
    else if (arg == "--rtt")
      rttMs = std::atoi(argv[i + 1]);
    else if (arg == "--listen")
      listenPort = std::atoi(argv[i + 1]);
    else if (arg == "--count")
      countFile = argv[i + 1];
  }
  if (target <= 0 || target > 65535 || rttMs < 0) {
    std::fprintf(stderr, "usage: latency-relay --to PORT --rtt MS [--listen PORT] [--count FILE]\n");
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  const auto rtt = std::chrono::milliseconds(rttMs);
  const auto oneWay = std::chrono::microseconds(rttMs * 500);
  const int listener = Listen(static_cast<uint16_t>(listenPort));
  std::printf("listening %u\n", PortOf(listener));
  std::fflush(stdout);

  long accepted = 0;
  std::vector<std::unique_ptr<TPair>> pairs;
  while (!gStop) {
    const auto now = Clock::now();
    // Sleep until the next chunk is due, or something can be read.
    auto wake = now + std::chrono::milliseconds(200);
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& pair : pairs) {
      for (TPipe* p : {&pair->Up, &pair->Down}) {
        const bool open = now >= pair->Open;
        short events = 0;
        if (!p->FromEnded && !p->Broken && open) events |= POLLIN;
        if (!p->Queue.empty()) {
          if (p->Queue.front().Due <= now)
            events |= POLLOUT;
          else
            wake = std::min(wake, p->Queue.front().Due);
        }
        if (!open) wake = std::min(wake, pair->Open);
        fds.push_back({p->From, static_cast<short>(events & POLLIN), 0});
        fds.push_back({p->To, static_cast<short>(events & POLLOUT), 0});
      }
    }
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, waitMs) + (wake > now ? 1 : 0)));
    const auto after = Clock::now();

    if (fds[0].revents & POLLIN) {
      for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) break;
        const int server = ConnectTo(static_cast<uint16_t>(target));
        if (server < 0) {
          close(client);
          continue;
        }
        fcntl(client, F_SETFL, O_NONBLOCK);
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto pair = std::make_unique<TPair>();
        pair->Client = client;
        pair->Server = server;
        pair->Open = after + rtt;
        pair->Up.From = client;
        pair->Up.To = server;
        pair->Down.From = server;
        pair->Down.To = client;
        pairs.push_back(std::move(pair));
        ++accepted;
        if (!countFile.empty()) {
          if (FILE* f = std::fopen(countFile.c_str(), "w")) {
            std::fprintf(f, "%ld\n", accepted);
            std::fclose(f);
          }
        }
      }
    }
    for (auto& pair : pairs) {
      if (after < pair->Open) continue;
      Pull(pair->Up, after + oneWay);
      Pull(pair->Down, after + oneWay);
      Push(pair->Up, after);
      Push(pair->Down, after);
    }
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const std::unique_ptr<TPair>& pair) {
                                 if (!Done(*pair)) return false;
                                 close(pair->Client);
                                 close(pair->Server);
                                 return true;
                               }),
                pairs.end());
  }
  std::fprintf(stderr, "latency-relay: %ld connections\n", accepted);
  return 0;
}
