// The socket calls net.cpp is written against, one implementation per
// platform (posix/netos.cpp, win32/netos.cpp). Handles are the platform's
// socket as an integer; kNoSocket marks none. Only the OS layer includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orv::sys::netos {

using Handle = intptr_t;
inline constexpr Handle kNoSocket = -1;

void init();

// The last socket call's error number, and what it means.
int lastErr();
bool wouldBlock(int e);
bool interrupted(int e);
std::string errText(int e);
// The text of a getaddrinfo error.
std::string resolverErrText(int e);
// An accept error that may pass (a reset queued connection, a short lack of
// resources) rather than a dead listener.
bool acceptTemporary(int e);

// One getaddrinfo answer.
struct Resolved {
  int family = 0, socktype = 0, protocol = 0;
  std::vector<uint8_t> addr;  // the sockaddr
};
// passive: for listening (an empty host is every interface, IPv6 first and
// IPv4 when the host has no IPv6); else for dialling. The error is the
// resolver's text.
Result<std::vector<Resolved>> resolve(const std::string& host, const std::string& port,
                                      bool passive);

// A new TCP socket of the answer's family, not inherited by child processes;
// kNoSocket on failure (lastErr()).
Handle newSocket(const Resolved& r);
// The next queued connection, non-blocking and not inherited; kNoSocket when
// none (lastErr()).
Handle accept(Handle listener);
void close(Handle h);
// Ends both directions; wakes waiters.
void shutdown(Handle h);
void setNonBlocking(Handle h);

// Binds and listens (128 queued); dualStack turns IPV6_V6ONLY off. 0 or -1.
int bindListen(Handle h, const Resolved& r, bool dualStack);
// Starts a non-blocking connect: 0 connected, -1 with lastErr() (wouldBlock
// while it is under way).
int connectStart(Handle h, const Resolved& r);
// The connect's outcome once the socket is writable: 0 or an error number.
int connectResult(Handle h);

enum class Wait { Read, Write };
// Waits until h is ready, ctx ends or stop is set: ready is an empty error.
// A cancel of ctx ends the wait at once where the platform can be woken;
// a close or shutdown from another thread ends it too.
Error waitReady(Handle h, Wait w, const Context& ctx, const std::atomic<bool>& stop);

// A wake-up event a loop waits on beside its socket: set from any thread,
// emptied by the waiting one. kNoSocket when none could be made.
Handle newWaker();
void setWaker(Handle w);
void clearWaker(Handle w);
void closeWaker(Handle w);
// Bits of waitSocket's answer.
inline constexpr unsigned kReadable = 1, kWritable = 2, kWoken = 4;
// Waits until h is readable (read), writable (write), the waker is set or
// the timeout passes (0 bits). A shut or failed socket reads as readable.
Result<unsigned> waitSocket(Handle h, bool read, bool write, Handle waker,
                            std::chrono::milliseconds timeout);

// Bytes moved, 0 at the peer's end of stream (recv), -1 with lastErr().
int64_t recv(Handle h, uint8_t* buf, size_t n);
int64_t send(Handle h, const uint8_t* data, size_t n);

Error setKeepAlive(Handle h, int periodSeconds);
Error setNoDelay(Handle h, bool on);
// rearm: the setting lapses by itself and must be renewed after each read.
Error setQuickAck(Handle h, bool on, bool& rearm);
void rearmQuickAck(Handle h);
// A wait for reading need not end before n bytes are queued (1: any byte).
// The peer's end and errors still end it. A no-op where the platform has no
// such setting that behaves.
void setRecvLowWater(Handle h, int n);
// Whether setRecvLowWater holds waits on this platform.
bool recvLowWaterHonoured();

// "ip:port", IPv6 as "[ip%zone]:port", an IPv4-mapped peer as plain IPv4;
// empty when unknown.
std::string peerAddr(Handle h);
std::string localAddr(Handle h);

unsigned interfaceIndex(const std::string& name);

}  // namespace orv::sys::netos
