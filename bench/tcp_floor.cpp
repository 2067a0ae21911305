// What the kernel alone costs to move bulk data over loopback TCP, so that a
// server's CPU per GiB can be read beside it: one side on the server's core
// receives (then sends) the volume with 256 KiB calls and nothing else, the
// other side on a client core feeds (then drains) it as fast as it can. The
// server side's own CPU (user and system) and its context switches come from
// the thread's own counters. The receiver asks the socket to wake it once
// 256 KiB are queued, as the SSH loop does for a stream (so that this stays
// a floor), and once more waking for any byte. Prints one line each:
//   recv USER_MS SYS_MS SWITCHES    (per GiB; 256 KiB mark)
//   recv1 USER_MS SYS_MS SWITCHES   (any byte)
//   send USER_MS SYS_MS SWITCHES
//   tcp_floor [MiB] [server-core] [client-core]
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 256 * 1024;

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) die("affinity");
}

// Moves n bytes one way: receiving or sending, as fast as the socket allows.
void pump(int fd, bool receive, size_t n) {
  std::vector<unsigned char> buf(kChunk, 0x5a);
  while (n > 0) {
    size_t want = n < kChunk ? n : kChunk;
    ssize_t r =
        receive ? ::recv(fd, buf.data(), want, 0) : ::send(fd, buf.data(), want, MSG_NOSIGNAL);
    if (r < 0) die(receive ? "recv" : "send");
    if (r == 0) {
      std::fprintf(stderr, "early end of stream\n");
      std::exit(1);
    }
    n -= size_t(r);
  }
}

struct Usage {
  double userMs, sysMs, switches;
};

Usage threadUsage() {
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) die("getrusage");
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return {ms(ru.ru_utime), ms(ru.ru_stime), double(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// One transfer of n bytes; the calling thread (on the server core) receives
// (waking once mark bytes are queued) or sends. Returns its usage scaled to
// one GiB.
Usage transfer(size_t n, bool serverReceives, int mark, int clientCpu) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    die("listen");
  std::thread peer([&] {
    pin(clientCpu);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    pump(c, !serverReceives, n);
    ::close(c);
  });
  int s = ::accept(l, nullptr, nullptr);
  if (s < 0) die("accept");
  if (serverReceives && ::setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0)
    die("SO_RCVLOWAT");
  Usage u0 = threadUsage();
  pump(s, serverReceives, n);
  Usage u1 = threadUsage();
  peer.join();
  ::close(s);
  ::close(l);
  double per = double(1 << 30) / double(n);
  return {(u1.userMs - u0.userMs) * per, (u1.sysMs - u0.sysMs) * per,
          (u1.switches - u0.switches) * per};
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int serverCpu = argc > 2 ? std::atoi(argv[2]) : -1;
  int clientCpu = argc > 3 ? std::atoi(argv[3]) : -1;
  if (mib == 0) {
    std::fprintf(stderr, "usage: tcp_floor [MiB] [server-core] [client-core]\n");
    return 2;
  }
  pin(serverCpu);
  struct Run {
    const char* name;
    bool receive;
    int mark;
  };
  for (Run r : {Run{"recv", true, int(kChunk)}, Run{"recv1", true, 1}, Run{"send", false, 1}}) {
    Usage u = transfer(mib << 20, r.receive, r.mark, clientCpu);
    std::printf("%s %.0f %.0f %.0f\n", r.name, u.userMs, u.sysMs, u.switches);
  }
  return 0;
}
