#include "platform/WinSock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {

thread_local int lastError = 0;

int Fail(int error) {
  lastError = error;
  return SOCKET_ERROR;
}

// ---------------------------------------------------------------------------------------
// errno → WinSock, the only place the two numberings meet.
struct ErrnoPair {
  int err;
  int wsa;
};
constexpr ErrnoPair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {EPROTO, WSAECONNABORTED},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

int FailErrno(int err) {
  return Fail(WSAErrorFromErrno(err));
}

// Errors of a connection attempt as such (as opposed to a misuse of the call): on a
// non-blocking socket they are delivered as FD_CONNECT, as a pending connect's would be.
bool IsConnectOutcome(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENETDOWN:
    case EHOSTDOWN:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Sockets.

enum class Report { kNone, kDue, kPosted, kDelivered };

// One socket. `id`, `fd` and `type` are fixed once it is in the table; `lock`
// guards the rest, so calls on different sockets never wait for each other.
struct SocketRec {
  SOCKET id = INVALID_SOCKET;
  int fd = -1;
  int type = SOCK_STREAM;
  std::mutex lock;
  // Gone from the table (closed, or dropped by the last clean-up): nothing
  // more is posted for it and its descriptor leaves the watcher for good.
  bool closed = false;
  // Read by the transfer calls before they take the lock.
  std::atomic<bool> nonBlocking{false};
  bool listening = false;
  bool connected = false;  // stream: connect done or accepted
  bool sendShut = false;
  bool connectIssued = false;  // stream: a connect was started (whatever became of it)

  // Current selection; `gen` changes with every WSAAsyncSelect so that notifications
  // of an earlier selection are recognised and dropped at delivery.
  HWND hwnd = 0;
  UINT msg = 0;
  long mask = 0;
  uint64_t gen = 0;

  bool connectPending = false;
  int connectError = 0;
  Report connectReport = Report::kNone;

  bool readPending = false;
  // An FD_READ of the current selection waits in the window's queue. While one does,
  // a re-enable needs no second message: the one queued reports the data when it is
  // handled (or is dropped then, when a recv took everything meanwhile).
  bool readQueued = false;
  bool acceptPending = false;
  bool oobPending = false;
  bool writeArmed = false;
  bool eofSeen = false;  // nothing more can be read: end of stream or error seen
  bool hupSeen = false;  // the kernel reports hang-up: no edge will ever come again
  int closeError = 0;    // the error taken from the kernel when the connection broke
  Report closeReport = Report::kNone;

  uint32_t epollEvents = 0;
  bool inEpoll = false;

  ~SocketRec() {
    if (fd >= 0) ::close(fd);
  }
  bool Selected() const { return mask != 0 && hwnd != 0 && msg != 0; }
};

using RecPtr = std::shared_ptr<SocketRec>;

constexpr uint64_t kWakeTag = ~uint64_t{0};

struct Lookup {
  ASYNCHANDLE id = 0;
  HWND hwnd = 0;
  UINT msg = 0;
  bool byAddr = false;
  std::string name;
  in_addr addr{};
  std::shared_ptr<HOSTENT> buffer;
  int buflen = 0;
  std::shared_ptr<IResolver> resolver;
};

class Shim {
 public:
  // Start-ups: changed under startLock, read anywhere.
  std::mutex startLock;
  std::atomic<int> startCount{0};

  // The socket table, split by id so that threads working on different
  // sockets do not meet on one lock. A shard's lock is held only to find,
  // add or remove an entry, never while a socket's own lock is taken.
  struct TableShard {
    std::mutex lock;  // guards sockets
    std::unordered_map<SOCKET, RecPtr> sockets;
  };
  static constexpr size_t kTableShards = 64;
  std::array<TableShard, kTableShards> table;
  std::atomic<SOCKET> nextSocketId{0x10000};
  TableShard& ShardOf(SOCKET s) { return table[s % kTableShards]; }

  // The readiness watcher: made on first need under watcherLock; epollFd is
  // read without it.
  std::mutex watcherLock;  // guards wakeFd, watcher and the making of epollFd
  std::atomic<int> epollFd{-1};
  int wakeFd = -1;
  std::thread watcher;

  std::mutex lookupLock;  // guards the three below
  std::unordered_map<ASYNCHANDLE, std::shared_ptr<Lookup>> lookups;
  ASYNCHANDLE nextLookupId = 1;
  std::shared_ptr<IResolver> resolver = std::make_shared<TSystemResolver>();

  // Test seam; read by the watcher before it takes any socket's lock, hence its own lock.
  std::mutex hookLock;
  std::shared_ptr<const TWatchHook> watchHook;
  std::atomic<bool> hookSet{false};  // spares the hot paths the hook's lock

  std::shared_ptr<const TWatchHook> WatchHook() {
    if (!hookSet.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> g(hookLock);
    return watchHook;
  }
  void Hold(TWatchPoint point, SOCKET s, int fd) {
    if (auto hook = WatchHook()) (*hook)(point, s, fd);
  }

  // Resolver threads: grown on demand up to a cap, idle ones wait for work.
  std::mutex poolLock;
  std::condition_variable poolWake;
  std::deque<std::shared_ptr<Lookup>> poolTasks;
  std::vector<std::thread> poolThreads;
  size_t poolIdle = 0;
  bool poolStop = false;

  ~Shim() {
    StopWatcher();
    {
      std::lock_guard<std::mutex> g(poolLock);
      poolStop = true;
    }
    poolWake.notify_all();
    for (auto& t : poolThreads) t.join();
  }

  // The watcher's epoll descriptor, made with its thread on first need.
  int EnsureWatcher() {
    int efd = epollFd.load(std::memory_order_acquire);
    if (efd >= 0) return efd;
    std::lock_guard<std::mutex> g(watcherLock);
    efd = epollFd.load(std::memory_order_acquire);
    if (efd >= 0) return efd;
    efd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(efd, EPOLL_CTL_ADD, wakeFd, &ev);
    epollFd.store(efd, std::memory_order_release);
    watcher = std::thread([this, efd] { WatchLoop(efd); });
    return efd;
  }

  // With no socket's lock held (the watcher takes them).
  void StopWatcher() {
    std::thread t;
    int efd = -1, wfd = -1;
    {
      std::lock_guard<std::mutex> g(watcherLock);
      t = std::move(watcher);
      efd = epollFd.exchange(-1);
      wfd = wakeFd;
      wakeFd = -1;
    }
    if (wfd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
    }
    if (t.joinable()) t.join();
    if (efd >= 0) ::close(efd);
    if (wfd >= 0) ::close(wfd);
  }

  void WatchLoop(int efd);
  void RunPoolWorker();
};

Shim& TheShim() {
  // Made on first use and torn down at exit (watcher and resolver threads joined).
  // The main queue is touched first so that the queue registry outlives the shim.
  static Shim* shim = [] {
    MainQueue();
    static Shim instance;
    return &instance;
  }();
  return *shim;
}

// The socket of an id as the table holds it now, or null.
RecPtr TableEntry(Shim& shim, SOCKET s) {
  Shim::TableShard& shard = shim.ShardOf(s);
  std::lock_guard<std::mutex> g(shard.lock);
  auto it = shard.sockets.find(s);
  return it == shard.sockets.end() ? nullptr : it->second;
}

// The socket of an id, or null with the last error set.
RecPtr Find(SOCKET s) {
  Shim& shim = TheShim();
  if (shim.startCount.load() == 0) {
    lastError = WSANOTINITIALISED;
    return nullptr;
  }
  RecPtr rec = TableEntry(shim, s);
  if (!rec) lastError = WSAENOTSOCK;
  return rec;
}

void DeliverNetEvent(SOCKET id, uint64_t gen, HWND hwnd, UINT msg, long event, LPARAM lParam);

// Under the socket's lock. Queues one network event for the window; it is delivered only if the
// socket still exists with the same selection by then.
void PostNetEvent(SocketRec& rec, long event, int error) {
  auto queue = WindowQueue(rec.hwnd);
  if (!queue) return;
  const SOCKET id = rec.id;
  const uint64_t gen = rec.gen;
  const HWND hwnd = rec.hwnd;
  const UINT msg = rec.msg;
  const LPARAM lParam = WSAMAKESELECTREPLY(static_cast<uint16_t>(event), static_cast<uint16_t>(error));
  queue->PostTask(
      [id, gen, hwnd, msg, event, lParam] { DeliverNetEvent(id, gen, hwnd, msg, event, lParam); });
}

// Under the socket's lock. Reports data to read: a new FD_READ unless one is still queued.
void PostRead(SocketRec& rec) {
  if (!rec.readQueued) {
    PostNetEvent(rec, FD_READ, 0);
    rec.readQueued = true;
  }
  rec.readPending = true;
}

short PollNow(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN | POLLOUT | POLLPRI | POLLRDHUP;
  if (::poll(&p, 1, 0) <= 0) return 0;
  return p.revents;
}

int TakeSoError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return err;
}

// Under the socket's lock. Posts whatever the socket's readiness `rev` (poll bits) and its
// re-enabling state call for, in WinSock's order: connect, write, accept, read or
// close, out-of-band.
void Evaluate(SocketRec& rec, short rev) {
  if (rev & (POLLHUP | POLLERR)) {
    if (rec.type == SOCK_STREAM) {
      if (!rec.listening && (rec.connected || rec.connectPending)) rec.hupSeen = true;
    } else if (rev & POLLERR) {
      TakeSoError(rec.fd);  // a datagram error (ICMP) is not an event; drop it
    }
  }

  if (rec.connectPending && (rev & (POLLOUT | POLLERR | POLLHUP))) {
    const int err = TakeSoError(rec.fd);
    rec.connectPending = false;
    if (err == 0 && (rev & POLLOUT) && !(rev & POLLERR)) {
      rec.connected = true;
      rec.writeArmed = true;
      rec.connectError = 0;
    } else if (err == ECONNRESET || err == EPIPE) {
      // Made, then reset before we looked (a refusal reads ECONNREFUSED): the
      // connection happened, so it is reported as connected and then closed.
      rec.connected = true;
      rec.connectError = 0;
      rec.closeError = WSAECONNRESET;
    } else {
      rec.connectError = WSAErrorFromErrno(err != 0 ? err : ECONNREFUSED);
      rec.eofSeen = true;
    }
    rec.connectReport = Report::kDue;
  }
  if (!rec.Selected()) return;
  const long mask = rec.mask;

  if (rec.connectReport == Report::kDue && (mask & FD_CONNECT)) {
    PostNetEvent(rec, FD_CONNECT, rec.connectError);
    rec.connectReport = Report::kPosted;
  }
  if (rec.connectPending || rec.connectError != 0) return;

  const bool stream = rec.type == SOCK_STREAM;
  const bool writable = stream ? rec.connected : true;
  if (rec.writeArmed && writable && (mask & FD_WRITE) && (rev & POLLOUT)) {
    PostNetEvent(rec, FD_WRITE, 0);
    rec.writeArmed = false;
  }

  if (rec.listening) {
    if ((mask & FD_ACCEPT) && !rec.acceptPending && (rev & POLLIN)) {
      PostNetEvent(rec, FD_ACCEPT, 0);
      rec.acceptPending = true;
    }
    return;
  }

  if (!stream) {
    if ((mask & FD_READ) && !rec.readPending && (rev & POLLIN)) PostRead(rec);
    return;
  }
  if (!rec.connected) return;

  const bool readSel = (mask & FD_READ) != 0;
  const bool closeSel = (mask & FD_CLOSE) != 0;
  if (!rec.eofSeen && !(readSel && rec.readPending) && (rev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
    // Look at the next byte without taking it: data first, the end only behind it.
    char c;
    const ssize_t n = ::recv(rec.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      if (readSel) {
        PostRead(rec);
      } else if (rev & (POLLRDHUP | POLLHUP)) {
        // Nobody reads, so the data cannot hold the close back.
        rec.eofSeen = true;
        if (rec.closeError == 0) rec.closeError = WSAErrorFromErrno(TakeSoError(rec.fd));
      }
    } else if (n == 0) {
      rec.eofSeen = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      rec.eofSeen = true;
      if (rec.closeError == 0) rec.closeError = WSAErrorFromErrno(errno);
    }
  }
  if (rec.eofSeen && closeSel && rec.closeReport == Report::kNone) {
    PostNetEvent(rec, FD_CLOSE, rec.closeError);
    rec.closeReport = Report::kPosted;
  }

  if ((mask & FD_OOB) && !rec.oobPending && (rev & POLLPRI)) {
    PostNetEvent(rec, FD_OOB, 0);
    rec.oobPending = true;
  }
}

// Under the socket's lock. Watches for the edges still to come; conditions that already hold
// were handled by Evaluate.
void UpdateInterest(Shim& shim, SocketRec& rec) {
  uint32_t events = 0;
  if (rec.Selected() && !rec.hupSeen) {
    const long mask = rec.mask;
    if (rec.connectPending) {
      events |= EPOLLOUT;
    } else if (rec.connectError != 0) {
      // a failed connect has nothing more to say
    } else if (rec.listening) {
      if ((mask & FD_ACCEPT) && !rec.acceptPending) events |= EPOLLIN;
    } else if (rec.type != SOCK_STREAM) {
      if ((mask & FD_READ) && !rec.readPending) events |= EPOLLIN;
      if ((mask & FD_WRITE) && rec.writeArmed) events |= EPOLLOUT;
    } else if (rec.connected) {
      if ((mask & FD_WRITE) && rec.writeArmed) events |= EPOLLOUT;
      if (!rec.eofSeen) {
        if ((mask & FD_READ) && !rec.readPending) {
          events |= EPOLLIN | EPOLLRDHUP;
        } else if (!(mask & FD_READ) && (mask & FD_CLOSE) && rec.closeReport == Report::kNone) {
          events |= EPOLLRDHUP;
        }
      }
      if ((mask & FD_OOB) && !rec.oobPending) events |= EPOLLPRI;
    }
  }
  if (rec.closed) return;
  if (events == 0) {
    if (rec.inEpoll) {
      ::epoll_ctl(shim.epollFd.load(), EPOLL_CTL_DEL, rec.fd, nullptr);
      rec.inEpoll = false;
      rec.epollEvents = 0;
    }
    return;
  }
  const int efd = shim.EnsureWatcher();
  if (rec.inEpoll && rec.epollEvents == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = rec.id;
  if (::epoll_ctl(efd, rec.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, rec.fd, &ev) == 0) {
    rec.inEpoll = true;
    rec.epollEvents = events;
  }
}

// Under the socket's lock: look at the socket now and re-arm the watcher.
void Refresh(Shim& shim, SocketRec& rec) {
  if (rec.closed) return;
  if (rec.Selected() || rec.connectPending) {
    const short rev = PollNow(rec.fd);
    shim.Hold(TWatchPoint::kPolled, rec.id, rec.fd);
    Evaluate(rec, rev);
    shim.Hold(TWatchPoint::kEvaluated, rec.id, rec.fd);
  }
  UpdateInterest(shim, rec);
}

void Shim::WatchLoop(int efd) {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(efd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (WatchHook()) {
      for (int i = 0; i < n; ++i)
        if (events[i].data.u64 != kWakeTag) Hold(TWatchPoint::kWoken, events[i].data.u64, -1);
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        if (epollFd.load() != efd) return;  // asked to stop
        continue;
      }
      RecPtr rec = TableEntry(*this, events[i].data.u64);
      if (!rec) continue;  // closed since epoll reported it
      std::lock_guard<std::mutex> g(rec->lock);
      Refresh(*this, *rec);
    }
  }
}

void DeliverNetEvent(SOCKET id, uint64_t gen, HWND hwnd, UINT msg, long event, LPARAM lParam) {
  Shim& shim = TheShim();
  {
    const RecPtr found = TableEntry(shim, id);
    if (!found) return;
    SocketRec& rec = *found;
    std::lock_guard<std::mutex> g(rec.lock);
    if (rec.closed || rec.gen != gen) return;
    if (event == FD_READ) rec.readQueued = false;
    if (event == FD_READ && rec.type == SOCK_STREAM) {
      // A read notification whose data was taken meanwhile says nothing: drop it and
      // let the next arrival report afresh.
      int avail = 0;
      if (::ioctl(rec.fd, FIONREAD, &avail) == 0 && avail == 0) {
        rec.readPending = false;
        Refresh(shim, rec);
        return;
      }
    }
    if (event == FD_CONNECT) rec.connectReport = Report::kDelivered;
    if (event == FD_CLOSE) rec.closeReport = Report::kDelivered;
  }
  SendMessage(hwnd, msg, id, lParam);
}

SOCKET AddSocket(int fd, int type) {
  Shim& shim = TheShim();
  auto rec = std::make_shared<SocketRec>();
  rec->fd = fd;
  rec->type = type;
  rec->id = shim.nextSocketId.fetch_add(1);
  Shim::TableShard& shard = shim.ShardOf(rec->id);
  std::lock_guard<std::mutex> g(shard.lock);
  shard.sockets.emplace(rec->id, rec);
  return rec->id;
}

bool SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Makes the kernel close never wait: a linger timeout would block close() on Linux
// even for a non-blocking socket, so such a close is turned into a graceful one that
// the kernel finishes in the background. Linger with 0 seconds (a reset) stays.
void PrepareClose(int fd) {
  struct linger l {};
  socklen_t len = sizeof l;
  if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff != 0 && l.l_linger > 0) {
    l.l_onoff = 0;
    l.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

// ---------------------------------------------------------------------------------------
// Lookups.

// Length of the entry in WinSock's 64-bit layout: the record, the pointer arrays and
// the strings and addresses they point to.
int EntryLength(const HOSTENT& e) {
  size_t n = 32 + e.h_name.size() + 1;
  n += (e.h_aliases.size() + 1) * 8;
  for (const auto& a : e.h_aliases) n += a.size() + 1;
  n += (e.h_addr_list.size() + 1) * 8 + e.h_addr_list.size() * 4;
  return static_cast<int>(std::min<size_t>(n, 0xFFFF));
}

void DeliverLookup(ASYNCHANDLE id, int error, HOSTENT entry) {
  Shim& shim = TheShim();
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard<std::mutex> g(shim.lookupLock);
    auto it = shim.lookups.find(id);
    if (it == shim.lookups.end()) return;  // cancelled
    lookup = it->second;
    shim.lookups.erase(it);
  }
  int length = 0;
  if (error == 0) {
    length = EntryLength(entry);
    if (length > lookup->buflen) {
      error = WSAENOBUFS;
    } else {
      *lookup->buffer = std::move(entry);
    }
  }
  SendMessage(lookup->hwnd, lookup->msg, id,
              WSAMAKEASYNCREPLY(static_cast<uint16_t>(length), static_cast<uint16_t>(error)));
}

// Any thread: hands the result to the window's thread, which stores it and delivers
// the message unless the request was cancelled by then.
void FinishLookup(const std::shared_ptr<Lookup>& lookup, int error, HOSTENT entry) {
  Shim& shim = TheShim();
  auto queue = WindowQueue(lookup->hwnd);
  const ASYNCHANDLE id = lookup->id;
  if (queue && queue->PostTask(
                   [id, error, e = std::move(entry)]() mutable { DeliverLookup(id, error, std::move(e)); }))
    return;
  std::lock_guard<std::mutex> g(shim.lookupLock);
  shim.lookups.erase(id);
}

void RunLookup(const std::shared_ptr<Lookup>& lookup) {
  {
    Shim& shim = TheShim();
    std::lock_guard<std::mutex> g(shim.lookupLock);
    if (shim.lookups.find(lookup->id) == shim.lookups.end()) return;  // cancelled before it ran
  }
  HOSTENT entry;
  int error;
  try {
    error = lookup->byAddr ? lookup->resolver->ResolveAddr(lookup->addr, entry)
                           : lookup->resolver->ResolveName(lookup->name, entry);
  } catch (...) {
    error = WSANO_RECOVERY;  // a resolver that throws must not take the thread down
  }
  if (error == 0 && !lookup->byAddr && entry.h_addr_list.empty()) error = WSANO_DATA;
  if (error != 0) entry = HOSTENT{};
  FinishLookup(lookup, error, std::move(entry));
}

void Shim::RunPoolWorker() {
  std::unique_lock<std::mutex> g(poolLock);
  for (;;) {
    ++poolIdle;
    poolWake.wait(g, [this] { return poolStop || !poolTasks.empty(); });
    --poolIdle;
    if (poolTasks.empty()) return;  // stopping
    auto task = std::move(poolTasks.front());
    poolTasks.pop_front();
    g.unlock();
    RunLookup(task);
    task.reset();
    g.lock();
  }
}

constexpr size_t kMaxResolverThreads = 16;

void StartOnPool(std::shared_ptr<Lookup> lookup) {
  Shim& shim = TheShim();
  {
    std::lock_guard<std::mutex> g(shim.poolLock);
    shim.poolTasks.push_back(std::move(lookup));
    if (shim.poolIdle < shim.poolTasks.size() && shim.poolThreads.size() < kMaxResolverThreads)
      shim.poolThreads.emplace_back([&shim] { shim.RunPoolWorker(); });
  }
  shim.poolWake.notify_one();
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A dotted text (in the classic sense) as its address, without any resolver.
bool DottedAddress(const char* name, in_addr& out) {
  const in_addr_t a = inet_addr(name);
  if (a == INADDR_NONE) {
    std::string t(name);
    while (!t.empty() && IsAsciiSpace(t.back())) t.pop_back();
    if (t != "255.255.255.255") return false;
  }
  out.s_addr = a;
  return true;
}

ASYNCHANDLE IssueLookup(std::shared_ptr<Lookup> lookup, bool resolveNow, const HOSTENT& nowEntry) {
  Shim& shim = TheShim();
  {
    std::lock_guard<std::mutex> g(shim.lookupLock);
    if (shim.startCount.load() == 0) {
      lastError = WSANOTINITIALISED;
      return 0;
    }
    lookup->id = shim.nextLookupId++;
    lookup->resolver = shim.resolver;
    shim.lookups.emplace(lookup->id, lookup);
  }
  const ASYNCHANDLE id = lookup->id;
  if (resolveNow) {
    FinishLookup(lookup, 0, nowEntry);
  } else {
    StartOnPool(std::move(lookup));
  }
  return id;
}

}  // namespace

// =======================================================================================

int WSAErrorFromErrno(int err) {
  if (err == 0) return 0;
  for (const auto& p : kErrnoTable)
    if (p.err == err) return p.wsa;
  return WSAEINVAL;
}

int WSAErrorFromEai(int eai) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SYSTEM:
      return errno != 0 ? WSAErrorFromErrno(errno) : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

int WSAGetLastError() {
  return lastError;
}
void WSASetLastError(int error) {
  lastError = error;
}

int WSAStartup(uint16_t versionRequested, WSADATA* data) {
  const int major = versionRequested & 0xFF;
  const int minor = (versionRequested >> 8) & 0xFF;
  if (major == 0) return WSAVERNOTSUPPORTED;
  uint16_t granted;
  if (major == 1) {
    granted = static_cast<uint16_t>(1 | (std::min(minor, 1) << 8));
  } else if (major == 2) {
    granted = static_cast<uint16_t>(2 | (std::min(minor, 2) << 8));
  } else {
    granted = 0x0202;
  }
  Shim& shim = TheShim();
  {
    std::lock_guard<std::mutex> g(shim.startLock);
    ++shim.startCount;
  }
  if (data != nullptr) {
    *data = WSADATA{};
    data->wVersion = granted;
    data->wHighVersion = 0x0202;
    std::snprintf(data->szDescription, sizeof data->szDescription, "Quarrion sockets over BSD sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 0x7FFF;
    data->iMaxUdpDg = 0xFFFF - 28;
  }
  return 0;
}

int WSACleanup() {
  Shim& shim = TheShim();
  std::vector<RecPtr> dropped;
  std::lock_guard<std::mutex> start(shim.startLock);
  if (shim.startCount.load() == 0) return Fail(WSANOTINITIALISED);
  if (--shim.startCount > 0) return 0;
  for (Shim::TableShard& shard : shim.table) {
    std::lock_guard<std::mutex> g(shard.lock);
    for (auto& [id, rec] : shard.sockets) dropped.push_back(rec);
    shard.sockets.clear();
  }
  for (const RecPtr& rec : dropped) {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->closed = true;
    if (rec->inEpoll) ::epoll_ctl(shim.epollFd.load(), EPOLL_CTL_DEL, rec->fd, nullptr);
    rec->inEpoll = false;
    struct linger l {
      1, 0
    };  // what is still open is reset, as the last cleanup does
    ::setsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  {
    std::lock_guard<std::mutex> g(shim.lookupLock);
    shim.lookups.clear();
  }
  shim.StopWatcher();
  return 0;
}

int WSAStartupCount() {
  return TheShim().startCount.load();
}

// ---------------------------------------------------------------------------------------

SOCKET socket(int af, int type, int protocol) {
  if (TheShim().startCount.load() == 0) {
    lastError = WSANOTINITIALISED;
    return INVALID_SOCKET;
  }
  if (af != AF_INET) {
    lastError = WSAEAFNOSUPPORT;
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW) {
    lastError = WSAESOCKTNOSUPPORT;
    return INVALID_SOCKET;
  }
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno(errno);
    return INVALID_SOCKET;
  }
  return AddSocket(fd, type);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  if (::bind(rec->fd, name, sizeof(sockaddr_in)) != 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (rec->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  if (::listen(rec->fd, backlog) != 0) return FailErrno(errno);
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(rec->lock);
  rec->listening = true;
  Refresh(shim, *rec);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  RecPtr rec = Find(s);
  if (!rec) return INVALID_SOCKET;
  if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
    lastError = WSAEFAULT;
    return INVALID_SOCKET;
  }
  Shim& shim = TheShim();
  {
    std::lock_guard<std::mutex> g(rec->lock);
    if (!rec->listening) {
      lastError = WSAEINVAL;
      return INVALID_SOCKET;
    }
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = ::accept4(rec->fd, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_CLOEXEC | (rec->nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  const int err = errno;

  std::lock_guard<std::mutex> g(rec->lock);
  rec->acceptPending = false;  // any accept re-enables FD_ACCEPT
  SOCKET id = INVALID_SOCKET;
  if (fd >= 0) {
    auto acc = std::make_shared<SocketRec>();
    acc->fd = fd;
    acc->type = SOCK_STREAM;
    acc->id = shim.nextSocketId.fetch_add(1);
    // The only place two sockets' locks are held: the new one's, taken before
    // anyone else can know its id, inside the listening one's.
    std::lock_guard<std::mutex> accLock(acc->lock);
    acc->connected = true;
    acc->nonBlocking = rec->nonBlocking.load();
    acc->writeArmed = true;
    // The accepted socket takes over the listening socket's selection.
    acc->hwnd = rec->hwnd;
    acc->msg = rec->msg;
    acc->mask = rec->mask;
    acc->gen = 1;
    {
      Shim::TableShard& shard = shim.ShardOf(acc->id);
      std::lock_guard<std::mutex> tableLock(shard.lock);
      shard.sockets.emplace(acc->id, acc);
    }
    Refresh(shim, *acc);
    id = acc->id;
    if (addr != nullptr) {
      std::memcpy(addr, &peer, sizeof peer);
      *addrlen = sizeof peer;
    }
  } else {
    lastError = WSAErrorFromErrno(err);
  }
  Refresh(shim, *rec);
  return id;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  Shim& shim = TheShim();
  {
    std::lock_guard<std::mutex> g(rec->lock);
    if (rec->connectPending) return Fail(WSAEALREADY);
    if (rec->listening) return Fail(WSAEINVAL);
  }
  int r;
  do {
    r = ::connect(rec->fd, name, sizeof(sockaddr_in));
  } while (r != 0 && errno == EINTR && !rec->nonBlocking);
  const int err = r == 0 ? 0 : errno;

  std::lock_guard<std::mutex> g(rec->lock);
  if (rec->type != SOCK_STREAM) {
    if (err != 0) return FailErrno(err);
    rec->writeArmed = true;
    Refresh(shim, *rec);
    return 0;
  }
  if (err == 0 || err == EINPROGRESS || IsConnectOutcome(err)) rec->connectIssued = true;
  if (!rec->nonBlocking) {
    if (err != 0) return FailErrno(err);
    rec->connected = true;
    rec->writeArmed = true;
    Refresh(shim, *rec);
    return 0;
  }
  if (err == 0 || err == EINPROGRESS) {
    rec->connectPending = true;  // also when done at once: reported as FD_CONNECT all the same
    rec->connectError = 0;
    rec->connectReport = Report::kNone;
    Refresh(shim, *rec);
    return Fail(WSAEWOULDBLOCK);
  }
  if (IsConnectOutcome(err)) {
    rec->connectError = WSAErrorFromErrno(err);
    rec->connectReport = Report::kDue;
    rec->eofSeen = true;
    Refresh(shim, *rec);
    return Fail(WSAEWOULDBLOCK);
  }
  if (err == EAGAIN) return Fail(WSAENOBUFS);  // no local port left
  return FailErrno(err);
}

namespace {

int SendCommon(const RecPtr& rec, const char* buf, int len, int flags, const sockaddr* to) {
  if (len < 0) return Fail(WSAEINVAL);
  if (buf == nullptr && len > 0) return Fail(WSAEFAULT);
  const int sysFlags = flags | MSG_NOSIGNAL | (rec->nonBlocking ? MSG_DONTWAIT : 0);
  ssize_t n;
  do {
    n = to != nullptr ? ::sendto(rec->fd, buf, static_cast<size_t>(len), sysFlags, to, sizeof(sockaddr_in))
                      : ::send(rec->fd, buf, static_cast<size_t>(len), sysFlags);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;

  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(rec->lock);
  if (n < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) {
      rec->writeArmed = true;
      Refresh(shim, *rec);
      return Fail(WSAEWOULDBLOCK);
    }
    if (err == EPIPE && rec->sendShut) return Fail(WSAESHUTDOWN);
    if (err == EPIPE && rec->type == SOCK_STREAM && !rec->connected && !rec->connectIssued)
      return Fail(WSAENOTCONN);  // Linux says "broken pipe" for a socket never connected
    return FailErrno(err);
  }
  if (n < len && rec->type == SOCK_STREAM) {
    // Linux takes part of a buffer where WinSock would have said "would block": the
    // caller waits for FD_WRITE either way, so arm it.
    rec->writeArmed = true;
    Refresh(shim, *rec);
  }
  return static_cast<int>(n);
}

// Under `lock`, after a recv of `n` bytes into `len`: true when the only thing the
// socket can have to say now is that more data waits. That is so for a stream
// connection that reads and is told of nothing but reads and the close, whose read
// filled the whole buffer: then the close cannot be due (data comes before it) and
// no write, accept or urgent-data condition needs looking at.
bool StreamsOn(const SocketRec& rec, int flags, ssize_t n, int len) {
  if (flags != 0 || n <= 0 || n != len || rec.type != SOCK_STREAM || !rec.connected || rec.listening)
    return false;
  if (!rec.Selected() || !(rec.mask & FD_READ) || rec.eofSeen || rec.hupSeen) return false;
  if ((rec.mask & FD_WRITE) && rec.writeArmed) return false;
  if ((rec.mask & FD_OOB) && !rec.oobPending) return false;
  return true;
}

int RecvCommon(const RecPtr& rec, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  if (len < 0) return Fail(WSAEINVAL);
  if (buf == nullptr && len > 0) return Fail(WSAEFAULT);
  if (from != nullptr && (fromlen == nullptr || *fromlen < static_cast<int>(sizeof(sockaddr_in))))
    return Fail(WSAEFAULT);
  const int sysFlags = flags | (rec->nonBlocking ? MSG_DONTWAIT : 0);
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  ssize_t n;
  char probe;
  do {
    if (len == 0 && rec->nonBlocking && rec->type == SOCK_STREAM) {
      // A zero-length read tells "would block" from "something is there", as WinSock's does.
      n = ::recv(rec->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) n = 0;
    } else if (from != nullptr) {
      n = ::recvfrom(rec->fd, buf, static_cast<size_t>(len), sysFlags, reinterpret_cast<sockaddr*>(&peer),
                     &plen);
    } else {
      n = ::recv(rec->fd, buf, static_cast<size_t>(len), sysFlags);
    }
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;

  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(rec->lock);
  if (flags & MSG_OOB) {
    rec->oobPending = false;
  } else {
    rec->readPending = false;
  }
  int result;
  if (n < 0) {
    if (err == ECONNRESET || err == ETIMEDOUT || err == ECONNABORTED) {
      if (rec->closeError == 0) rec->closeError = WSAErrorFromErrno(err);
    }
    result = FailErrno(err);
  } else if (n == 0 && len > 0 && rec->type == SOCK_STREAM && rec->closeError != 0) {
    // The watcher already took the reset from the kernel; the reader still sees it.
    result = Fail(rec->closeError);
  } else {
    result = static_cast<int>(n);
    if (from != nullptr) {
      std::memcpy(from, &peer, sizeof peer);
      *fromlen = sizeof peer;
    }
  }
  if (StreamsOn(*rec, flags, n, len)) {
    // A read that filled the caller's buffer most likely left more behind: FD_READ is
    // re-enabled at once, without asking the kernel again. Should nothing be left
    // after all, the notification is dropped when it comes to be handled.
    PostRead(*rec);
    UpdateInterest(shim, *rec);
  } else {
    Refresh(shim, *rec);
  }
  return result;
}

}  // namespace

int send(SOCKET s, const char* buf, int len, int flags) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  return SendCommon(rec, buf, len, flags, nullptr);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (to != nullptr && tolen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  return SendCommon(rec, buf, len, flags, to);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  return RecvCommon(rec, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  return RecvCommon(rec, buf, len, flags, from, fromlen);
}

int shutdown(SOCKET s, int how) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  if (::shutdown(rec->fd, how) != 0) return FailErrno(errno);
  std::lock_guard<std::mutex> g(rec->lock);
  if (how != SD_RECEIVE) rec->sendShut = true;
  return 0;
}

int closesocket(SOCKET s) {
  Shim& shim = TheShim();
  if (shim.startCount.load() == 0) return Fail(WSANOTINITIALISED);
  RecPtr rec;
  {
    Shim::TableShard& shard = shim.ShardOf(s);
    std::lock_guard<std::mutex> g(shard.lock);
    auto it = shard.sockets.find(s);
    if (it == shard.sockets.end()) return Fail(WSAENOTSOCK);
    rec = std::move(it->second);
    shard.sockets.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->closed = true;
    if (rec->inEpoll) ::epoll_ctl(shim.epollFd.load(), EPOLL_CTL_DEL, rec->fd, nullptr);
    rec->inEpoll = false;
    PrepareClose(rec->fd);
  }
  // The descriptor is closed with the last reference (normally right here).
  return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (optlen < 0 || (optval == nullptr && optlen > 0)) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    struct linger l {};
    if (optlen == static_cast<int>(sizeof(LINGER))) {
      LINGER w;
      std::memcpy(&w, optval, sizeof w);
      l.l_onoff = w.l_onoff != 0 ? 1 : 0;
      l.l_linger = w.l_linger;
    } else if (optlen >= static_cast<int>(sizeof l)) {
      std::memcpy(&l, optval, sizeof l);
    } else {
      return Fail(WSAEFAULT);
    }
    if (::setsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return FailErrno(errno);
    return 0;
  }
  if (::setsockopt(rec->fd, level, optname, optval, static_cast<socklen_t>(optlen)) != 0)
    return FailErrno(errno);
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (optval == nullptr || optlen == nullptr || *optlen < 0) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER && *optlen == static_cast<int>(sizeof(LINGER))) {
    struct linger l {};
    socklen_t len = sizeof l;
    if (::getsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return FailErrno(errno);
    LINGER w;
    w.l_onoff = l.l_onoff != 0 ? 1 : 0;
    w.l_linger = static_cast<uint16_t>(l.l_linger);
    std::memcpy(optval, &w, sizeof w);
    return 0;
  }
  if (level == SOL_SOCKET && optname == SO_ERROR) {
    if (*optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
    int err = WSAErrorFromErrno(TakeSoError(rec->fd));
    {
      std::lock_guard<std::mutex> g(rec->lock);
      if (err == 0 && rec->connectError != 0 && rec->connectReport != Report::kDelivered)
        err = rec->connectError;
    }
    std::memcpy(optval, &err, sizeof err);
    *optlen = sizeof err;
    return 0;
  }
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (::getsockopt(rec->fd, level, optname, optval, &len) != 0) return FailErrno(errno);
  *optlen = static_cast<int>(len);
  return 0;
}

namespace {
int NameCall(SOCKET s, sockaddr* name, int* namelen, bool peer) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in)))
    return Fail(WSAEFAULT);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = peer ? ::getpeername(rec->fd, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(rec->fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return FailErrno(errno);
  std::memcpy(name, &a, sizeof a);
  *namelen = sizeof a;
  return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  return NameCall(s, name, namelen, false);
}
int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  return NameCall(s, name, namelen, true);
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (argp == nullptr) return Fail(WSAEFAULT);
  if (cmd == static_cast<long>(FIONBIO)) {
    std::lock_guard<std::mutex> g(rec->lock);
    const bool on = *argp != 0;
    if (!on && rec->Selected()) return Fail(WSAEINVAL);
    if (!SetNonBlocking(rec->fd, on)) return FailErrno(errno);
    rec->nonBlocking = on;
    return 0;
  }
  if (cmd == static_cast<long>(FIONREAD)) {
    int avail = 0;
    if (rec->listening) {
      *argp = 0;
      return 0;
    }
    if (::ioctl(rec->fd, FIONREAD, &avail) != 0) return FailErrno(errno);
    *argp = static_cast<unsigned long>(std::max(avail, 0));
    return 0;
  }
  return Fail(WSAEINVAL);
}

int WSAIoctl(SOCKET s, uint32_t, void*, uint32_t, void*, uint32_t, uint32_t* bytesReturned, void*, void*) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if (bytesReturned != nullptr) *bytesReturned = 0;
  // Neither receive-all nor any other WinSock control code exists on this platform.
  return Fail(WSAEOPNOTSUPP);
}

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long event) {
  RecPtr rec = Find(s);
  if (!rec) return SOCKET_ERROR;
  if ((event & ~FD_ALL_EVENTS) != 0) return Fail(WSAEINVAL);
  const bool cancel = event == 0 || msg == 0;
  if (!cancel && !WindowQueue(hwnd)) return Fail(WSAEINVAL);
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(rec->lock);
  if (!rec->nonBlocking) {
    if (!SetNonBlocking(rec->fd, true)) return FailErrno(errno);
    rec->nonBlocking = true;
  }
  rec->hwnd = cancel ? 0 : hwnd;
  rec->msg = cancel ? 0 : msg;
  rec->mask = cancel ? 0 : event;
  ++rec->gen;
  // Everything not yet delivered is reported again if it still holds.
  rec->readPending = rec->readQueued = rec->acceptPending = rec->oobPending = false;
  if (rec->connectReport == Report::kPosted) rec->connectReport = Report::kDue;
  if (rec->closeReport == Report::kPosted) rec->closeReport = Report::kNone;
  if ((rec->type == SOCK_STREAM && rec->connected) || rec->type != SOCK_STREAM) rec->writeArmed = true;
  Refresh(shim, *rec);
  return 0;
}

// ---------------------------------------------------------------------------------------

in_addr_t inet_addr(const char* cp) {
  if (cp == nullptr) return INADDR_NONE;
  uint32_t parts[4] = {};
  int count = 0;
  const char* p = cp;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (;;) {
    if (!isDigit(*p)) return INADDR_NONE;
    uint64_t value = 0;
    int base = 10;
    if (*p == '0') {
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
        if (hexValue(*p) < 0) return INADDR_NONE;
      } else {
        base = 8;
      }
    }
    for (;; ++p) {
      const char c = *p;
      int digit;
      if (base == 16) {
        digit = hexValue(c);
      } else if (isDigit(c)) {
        digit = c - '0';
        if (base == 8 && digit > 7) return INADDR_NONE;
      } else {
        digit = -1;
      }
      if (digit < 0) break;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      if (value > 0xFFFFFFFFu) return INADDR_NONE;
    }
    if (*p == '.') {
      if (count >= 3 || value > 0xFF) return INADDR_NONE;
      parts[count++] = static_cast<uint32_t>(value);
      ++p;
      continue;
    }
    parts[count++] = static_cast<uint32_t>(value);
    break;
  }
  if (*p != '\0' && !IsAsciiSpace(*p)) return INADDR_NONE;
  uint32_t host;
  switch (count) {
    case 1:
      host = parts[0];
      break;
    case 2:
      if (parts[1] > 0xFFFFFF) return INADDR_NONE;
      host = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[2] > 0xFFFF) return INADDR_NONE;
      host = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      if (parts[3] > 0xFF) return INADDR_NONE;
      host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  return ::htonl(host);
}

char* inet_ntoa(in_addr in) {
  static thread_local char text[16];
  const uint32_t a = ::ntohl(in.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  return text;
}

uint16_t htons(uint16_t v) {
  return ::htons(v);
}
uint16_t ntohs(uint16_t v) {
  return ::ntohs(v);
}
uint32_t htonl(uint32_t v) {
  return ::htonl(v);
}
uint32_t ntohl(uint32_t v) {
  return ::ntohl(v);
}

// ---------------------------------------------------------------------------------------

namespace {
bool Started() {
  const bool started = TheShim().startCount.load() != 0;
  if (!started) lastError = WSANOTINITIALISED;
  return started;
}

std::string OwnHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

void CopyList(char** list, std::vector<std::string>& out) {
  out.clear();
  for (; list != nullptr && *list != nullptr; ++list) out.emplace_back(*list);
}
}  // namespace

int gethostname(char* name, int namelen) {
  if (!Started()) return SOCKET_ERROR;
  if (name == nullptr || namelen <= 0) return Fail(WSAEFAULT);
  const std::string own = OwnHostName();
  if (static_cast<int>(own.size()) + 1 > namelen) return Fail(WSAEFAULT);
  std::memcpy(name, own.c_str(), own.size() + 1);
  return 0;
}

const HOSTENT* gethostbyname(const char* name) {
  static thread_local HOSTENT entry;
  if (!Started()) return nullptr;
  if (name == nullptr) {
    lastError = WSAEFAULT;
    return nullptr;
  }
  entry.Clear();
  in_addr a{};
  if (DottedAddress(name, a)) {
    entry.h_name = name;
    entry.h_addr_list.push_back(a);
    return &entry;
  }
  const std::string host = *name == '\0' ? OwnHostName() : std::string(name);
  const int error = CurrentResolver()->ResolveName(host, entry);
  if (error != 0 || entry.h_addr_list.empty()) {
    lastError = error != 0 ? error : WSANO_DATA;
    entry.Clear();
    return nullptr;
  }
  return &entry;
}

const SERVENT* getservbyname(const char* name, const char* proto) {
  static thread_local SERVENT entry;
  if (!Started()) return nullptr;
  if (name == nullptr) {
    lastError = WSAEFAULT;
    return nullptr;
  }
  servent se{};
  servent* found = nullptr;
  std::vector<char> buf(4096);
  if (::getservbyname_r(name, proto != nullptr && *proto != '\0' ? proto : nullptr, &se, buf.data(),
                        buf.size(), &found) != 0 ||
      found == nullptr) {
    lastError = WSANO_DATA;
    return nullptr;
  }
  entry.s_name = found->s_name ? found->s_name : "";
  CopyList(found->s_aliases, entry.s_aliases);
  entry.s_port = static_cast<uint16_t>(found->s_port);
  entry.s_proto = found->s_proto ? found->s_proto : "";
  return &entry;
}

const PROTOENT* getprotobyname(const char* name) {
  static thread_local PROTOENT entry;
  if (!Started()) return nullptr;
  if (name == nullptr) {
    lastError = WSAEFAULT;
    return nullptr;
  }
  protoent pe{};
  protoent* found = nullptr;
  std::vector<char> buf(4096);
  if (::getprotobyname_r(name, &pe, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    lastError = WSANO_DATA;
    return nullptr;
  }
  entry.p_name = found->p_name ? found->p_name : "";
  CopyList(found->p_aliases, entry.p_aliases);
  entry.p_proto = static_cast<int16_t>(found->p_proto);
  return &entry;
}

// ---------------------------------------------------------------------------------------

ASYNCHANDLE WSAAsyncGetHostByName(HWND hwnd, UINT msg, const char* name, std::shared_ptr<HOSTENT> buffer,
                                  int buflen) {
  if (!Started()) return 0;
  if (!buffer) {
    lastError = WSAEFAULT;
    return 0;
  }
  if (name == nullptr || *name == '\0' || hwnd == 0 || !WindowQueue(hwnd)) {
    lastError = WSAEINVAL;
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->hwnd = hwnd;
  lookup->msg = msg;
  lookup->name = name;
  lookup->buffer = std::move(buffer);
  lookup->buflen = buflen;
  HOSTENT now;
  in_addr a{};
  const bool dotted = DottedAddress(name, a);
  if (dotted) {
    now.h_name = name;
    now.h_addr_list.push_back(a);
  }
  return IssueLookup(std::move(lookup), dotted, now);
}

ASYNCHANDLE WSAAsyncGetHostByAddr(HWND hwnd, UINT msg, const char* addr, int len, int type,
                                  std::shared_ptr<HOSTENT> buffer, int buflen) {
  if (!Started()) return 0;
  if (type != AF_INET) {
    lastError = WSAEAFNOSUPPORT;
    return 0;
  }
  if (!buffer || addr == nullptr) {
    lastError = WSAEFAULT;
    return 0;
  }
  if (len != 4 || hwnd == 0 || !WindowQueue(hwnd)) {
    lastError = WSAEINVAL;
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->hwnd = hwnd;
  lookup->msg = msg;
  lookup->byAddr = true;
  std::memcpy(&lookup->addr, addr, 4);
  lookup->buffer = std::move(buffer);
  lookup->buflen = buflen;
  return IssueLookup(std::move(lookup), false, HOSTENT{});
}

int WSACancelAsyncRequest(ASYNCHANDLE request) {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(shim.lookupLock);
  if (request == 0 || request >= shim.nextLookupId) return Fail(WSAEINVAL);
  // Running, finished or long gone: from now on nothing is delivered for it.
  shim.lookups.erase(request);
  return 0;
}

int TSystemResolver::ResolveName(const std::string& name, HOSTENT& entry) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return WSAErrorFromEai(rc);
  entry.Clear();
  entry.h_name = name;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_canonname != nullptr && entry.h_addr_list.empty()) entry.h_name = ai->ai_canonname;
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    const bool seen = std::any_of(entry.h_addr_list.begin(), entry.h_addr_list.end(),
                                  [&](const in_addr& b) { return b.s_addr == a.s_addr; });
    if (!seen) entry.h_addr_list.push_back(a);
  }
  ::freeaddrinfo(list);
  return entry.h_addr_list.empty() ? WSANO_DATA : 0;
}

int TSystemResolver::ResolveAddr(in_addr addr, HOSTENT& entry) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  char host[NI_MAXHOST] = {};
  errno = 0;
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr,
                               0, NI_NAMEREQD);
  if (rc != 0) return WSAErrorFromEai(rc);
  entry.Clear();
  entry.h_name = host;
  entry.h_addr_list.push_back(addr);
  return 0;
}

void SetResolver(std::shared_ptr<IResolver> resolver) {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(shim.lookupLock);
  shim.resolver = resolver ? std::move(resolver) : std::make_shared<TSystemResolver>();
}

std::shared_ptr<IResolver> CurrentResolver() {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(shim.lookupLock);
  return shim.resolver;
}

void SetWatchHook(TWatchHook hook) {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(shim.hookLock);
  shim.watchHook = hook ? std::make_shared<const TWatchHook>(std::move(hook)) : nullptr;
  shim.hookSet.store(shim.watchHook != nullptr, std::memory_order_release);
}

size_t WSAOpenSocketCount() {
  size_t count = 0;
  for (Shim::TableShard& shard : TheShim().table) {
    std::lock_guard<std::mutex> g(shard.lock);
    count += shard.sockets.size();
  }
  return count;
}

size_t WSAPendingLookupCount() {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> g(shim.lookupLock);
  return shim.lookups.size();
}

}  // namespace platform
