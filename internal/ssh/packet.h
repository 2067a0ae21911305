// Binary packet framing over a byte stream: padding, sequence numbers,
// length bounds, and the cipher of each direction. A Stream is whatever
// carries the bytes: a socket, or memory when fuzzing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/cipher.h"
#include "internal/sys/net.h"

namespace orv::ssh {

class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, 0 at end of stream.
  virtual Result<size_t> read(std::span<uint8_t> buf, const Context& ctx) = 0;
  virtual Error readFull(std::span<uint8_t> buf, const Context& ctx) = 0;
  // Without waiting: what is there (at least one byte), 0 at end of stream,
  // nullopt when nothing is there yet. A stream that cannot wait (memory)
  // reads at once.
  virtual Result<std::optional<size_t>> tryRead(std::span<uint8_t> buf) {
    auto n = read(buf, Context::background());
    if (!n) return fail(n.error());
    return std::optional<size_t>(*n);
  }
  virtual Error writeAll(ByteView data, const Context& ctx) = 0;
  // Without waiting: as much of data as the stream takes now (may be 0). A
  // stream that cannot wait (memory) takes all.
  virtual Result<size_t> trySend(ByteView data) {
    if (Error e = writeAll(data, Context::background())) return fail(e);
    return data.size();
  }
  // Waits until readable (read), writable (write), w is set or the timeout
  // passes. A stream that cannot wait (memory) is always ready.
  virtual Result<sys::Ready> waitFor(bool read, bool write, sys::Waker* w, Duration timeout) {
    (void)w;
    (void)timeout;
    return sys::Ready{.readable = read, .writable = write};
  }
  // The next wait for reading need not end before n bytes have come (the
  // rest of the packet being read); 1 is any byte. A hint: a stream without
  // such a setting ignores it.
  virtual void readLowWater(size_t n) { (void)n; }
  // Waits for reading honour readLowWater (a socket on a platform that has
  // the setting); else a mark changes nothing and costs nothing.
  virtual bool lowWaterHonoured() const { return false; }
  // Wakes blocked reads and writes; safe from any thread.
  virtual void shutdown() = 0;
  virtual std::string remoteAddr() const = 0;
};

std::unique_ptr<Stream> socketStream(sys::Socket sock);

// The cause of every framing fault of the peer (length, alignment, padding).
const Error& errPacketFormat();

// The smallest packet_length any cipher allows: padding_length and 4 bytes of padding.
constexpr uint32_t kMinPacketLength = 5;

// Packets one direction may carry under one set of keys: one more and a
// sequence number (the nonce of some ciphers) would repeat. The transport
// renews the keys long before (at 2^31); a peer that holds the renewal off
// meets this limit and the connection ends.
constexpr uint64_t kMaxPacketsPerKey = (uint64_t(1) << 32) - 1;

// Frames, protects and writes packets. Not thread-safe: the transport
// serialises writers.
class PacketWriter {
 public:
  explicit PacketWriter(Stream& s) : s_(s), cipher_(makeNoneCipher()) {}

  // Frames, seals and (unless held) writes one packet.
  Error write(ByteView payload, const Context& ctx) { return writeParts(payload, {}, ctx); }
  Error writeParts(ByteView head, ByteView body, const Context& ctx);
  // One packet whose payload is head then body, framed straight from both
  // and sealed into the output buffer; nothing is written yet.
  Error frame(ByteView head, ByteView body);
  // Packets written from hold() to release() go out in one write: a key
  // exchange reply, NEWKEYS and EXT_INFO arrive together, so that a client
  // that acts on each as it comes never sees the reply without the rest.
  void hold() { held_ = true; }
  Error release(const Context& ctx) {
    held_ = false;
    return flush(ctx);
  }
  // Writes every framed byte, waiting within ctx.
  Error flush(const Context& ctx);
  // Writes what the stream takes now; true when nothing is left.
  Result<bool> tryFlush();
  // Framed bytes not written yet.
  size_t pending() const { return len_ - sent_; }
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  void resetSeq() { seq_ = 0; }
  uint32_t seq() const { return seq_; }
  // Since the last resetCounters.
  uint64_t bytes() const { return bytes_; }
  uint64_t packets() const { return packets_; }
  void resetCounters() { bytes_ = packets_ = 0; }
  // Tests: as if n packets had gone under the current keys.
  void setPacketsForTest(uint64_t n) { packets_ = n; }

 private:
  // Room for n more bytes after len_.
  uint8_t* room(size_t n);
  void padding(uint8_t* out, size_t n);
  void written();

  Stream& s_;
  std::unique_ptr<PacketCipher> cipher_;
  // Sealed packets, [sent_, len_) not written yet; kept from one write to
  // the next so that none costs an allocation.
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0, sent_ = 0, cap_ = 0;
  int shortRuns_ = 0;  // written in a row, far below the buffer's size
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0, packets_ = 0;
  bool held_ = false;
  std::array<uint8_t, 1024> padPool_;
  size_t padLeft_ = 0;
};

// Reads, checks and unprotects packets. Input is read ahead into one buffer
// as the stream has it, and each packet is opened in place there, so one
// read serves many packets and a packet may arrive over many reads.
class PacketReader {
 public:
  PacketReader(Stream& s, uint32_t maxPacket) : s_(s), max_(maxPacket), cipher_(makeNoneCipher()) {}

  // The payload of the next packet, reading (and waiting within ctx) as
  // needed. Bad MACs fail with errBadMac() as cause.
  Result<Bytes> read(const Context& ctx);
  // The same in place: the view lasts until the next call.
  Result<ByteView> readView(const Context& ctx);
  // The next packet when it is whole in the buffer, else nullopt; the view
  // lasts until the next call. Faults as read().
  Result<std::optional<ByteView>> next();
  // Reads what the stream has now, without waiting; false when nothing came.
  // The end of the stream or a read error shows in the next packet asked for.
  bool fill();
  // A whole packet is buffered, or a fault or the end waits to be reported:
  // next() or read() answer without waiting.
  bool whole();
  // Bytes still to come before the next packet is whole, as far as its head
  // tells (before that, the rest of the head); 0 when whole() holds.
  size_t missing();
  // The head of the next packet is decoded: missing() is the rest of it.
  bool headDone() const { return headDone_; }
  // The last read took less than it had room for: the stream is likely
  // empty, and another read now would find nothing.
  bool drained() const { return !lastFull_; }
  // Bytes taken from the stream so far.
  uint64_t received() const { return received_; }
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  void resetSeq() { seq_ = 0; }
  // The sequence number the next packet will have.
  uint32_t seq() const { return seq_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t packets() const { return packets_; }
  void resetCounters() { bytes_ = packets_ = 0; }
  void setPacketsForTest(uint64_t n) { packets_ = n; }

 private:
  // The head of the buffered packet decoded (length checked, room made).
  Result<bool> head();
  // Room after end_ for the next read.
  void makeRoom();
  Result<size_t> readInto(const Context* ctx);

  Stream& s_;
  uint32_t max_;
  std::unique_ptr<PacketCipher> cipher_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  bool headDone_ = false;
  size_t total_ = 0;       // of the buffered packet, once its head is decoded
  bool lastFull_ = false;  // the last read filled all the room it had
  size_t lastRead_ = 0;
  uint64_t received_ = 0;
  Error pending_;  // end of stream or read error, reported after what is buffered
  Error fault_;    // a framing fault: every later call reports it
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0, packets_ = 0;
};

}  // namespace orv::ssh
