// TCP sockets: connected streams, listeners and dialling, with waits bounded
// by a Context (its deadline and cancellation). Blocking calls wait in short
// slices so that a cancel or close() from another thread ends them promptly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orv::sys {

// The error for reads and writes on a socket that was shut down or closed here.
const Error& errSocketClosed();  // "use of closed network connection"

// A wake-up for a thread that waits on a socket (Socket::waitFor): set from
// any thread, emptied by the waiting thread. Several sets before the wait
// ends are one wake-up.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  // The waiting thread, after its wait: later wakes show in the next one.
  void clear();
  // Set and not yet cleared (for waits that poll it instead of the handle).
  bool pending() const { return set_.load(); }
  intptr_t handle() const { return h_; }

 private:
  friend class Socket;
  intptr_t h_;
  std::atomic<bool> set_{false};
  bool seen_ = false;  // the waiting thread's last wait saw the event set
};

// What Socket::waitFor saw.
struct Ready {
  bool readable = false;  // data, the peer's end or an error: the next read tells which
  bool writable = false;
  bool woken = false;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle);
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return h_ >= 0; }
  intptr_t handle() const { return h_; }

  // Reads what is there (at least one byte); 0 at the peer's end of stream.
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx);
  // Reads exactly buf.size() bytes; an early end of stream is an error ("EOF").
  Error readFull(std::span<uint8_t> buf, const Context& ctx);
  // Writes everything.
  Error writeAll(ByteView data, const Context& ctx);

  // Without waiting: what is there now (at least one byte), 0 at the peer's
  // end of stream, nullopt when nothing is there yet.
  Result<std::optional<size_t>> tryRead(std::span<uint8_t> buf);
  // Without waiting: as much of data as the socket takes now (may be 0).
  Result<size_t> trySend(ByteView data);
  // Waits until readable (read), writable (write), w is set, or the timeout
  // passes (nothing set). A socket shut here is readable.
  Result<Ready> waitFor(bool read, bool write, Waker* w, Duration timeout);

  // Ends both directions and wakes every waiting read or write; the handle is
  // released by the destructor or close(). Safe from any thread.
  void shutdown();
  void close();

  // "ip:port", IPv6 as "[ip]:port"; empty when unknown.
  std::string remoteAddr() const;
  std::string localAddr() const;

  // TCP keep-alive with the given period (0 turns it off).
  Error setKeepAlive(int periodSeconds);
  Error setNoDelay(bool on);
  // Acknowledge every received segment at once instead of delaying the ACK.
  // A peer that holds a small packet back until its last one is ACKed (Nagle)
  // otherwise waits out our delayed-ACK timer on each handshake round trip.
  Error setQuickAck(bool on);
  // Waits for reading (waitFor, read) need not end before n bytes are
  // queued; 1 is any byte. Never ask for more than is sure to come (the rest
  // of a message the peer is sending), or a wait lasts until its timeout.
  // Where the platform has no such setting it does nothing.
  void setReadLowWater(size_t n);
  // The platform's waits honour setReadLowWater (not on Windows).
  static bool readLowWaterHonoured();

 private:
  intptr_t h_ = -1;
  std::atomic<bool> shut_{false};
  bool quickAck_ = false;  // Linux leaves quick-ACK mode by itself: renewed after small reads
  size_t lowWater_ = 1;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  // addr is "host:port", "[v6]:port" or ":port" (all interfaces, IPv4 and IPv6).
  static Result<Listener> listen(const std::string& addr);

  // Waits for the next connection. After close(): errSocketClosed().
  Result<Socket> accept(const Context& ctx);
  // True when the last accept error was one that may pass (a reset queued
  // connection, a short lack of resources) rather than a dead listener.
  static bool temporary(const Error& e);

  void close();
  bool closed() const { return closed_; }
  intptr_t handle() const { return h_; }
  // The bound address in host:port form (IPv6 in brackets).
  std::string addr() const;

 private:
  intptr_t h_ = -1;
  std::atomic<bool> closed_{false};
};

// Connects to "host:port" (names resolved), within the context.
Result<Socket> dial(const std::string& addr, const Context& ctx);

// The index of a network interface by name (for IPv6 zones); 0 when unknown.
unsigned interfaceIndex(const std::string& name);

// Splits "host:port" / "[v6]:port"; false when the form is wrong.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace orv::sys
