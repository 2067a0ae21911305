// Binary packet framing over a byte stream: padding, sequence numbers,
// length bounds, and the cipher of each direction. A Stream is whatever
// carries the bytes: a socket, or memory when fuzzing.
#pragma once

#include <cstdint>
#include <memory>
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
  virtual Error writeAll(ByteView data, const Context& ctx) = 0;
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

// A packet's bytes, kept from one packet to the next so that none costs an
// allocation, and never zeroed: every byte used is written first. One far
// above the usual size is let go once used.
class PacketBuf {
 public:
  // n bytes, their contents undefined until written.
  std::span<uint8_t> take(size_t n);
  // Frees a buffer grown past kKeep.
  void trim();
  static constexpr size_t kKeep = 80 * 1024;

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0;
};

// Frames, protects and writes packets. Not thread-safe: the transport
// serialises writers.
class PacketWriter {
 public:
  explicit PacketWriter(Stream& s) : s_(s), cipher_(makeNoneCipher()) {}

  Error write(ByteView payload, const Context& ctx);
  // Packets written from hold() to release() go out in one write: a key
  // exchange reply, NEWKEYS and EXT_INFO arrive together, so that a client
  // that acts on each as it comes never sees the reply without the rest.
  void hold() { held_ = true; }
  Error release(const Context& ctx);
  void drop() {  // ends a hold without writing (the connection is failing)
    held_ = false;
    pending_.clear();
  }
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
  Stream& s_;
  std::unique_ptr<PacketCipher> cipher_;
  PacketBuf buf_;
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0, packets_ = 0;
  bool held_ = false;
  Bytes pending_;
};

// Reads, checks and unprotects packets.
class PacketReader {
 public:
  PacketReader(Stream& s, uint32_t maxPacket) : s_(s), max_(maxPacket), cipher_(makeNoneCipher()) {}

  // The payload of the next packet. Bad MACs fail with errBadMac() as cause.
  Result<Bytes> read(const Context& ctx);
  void setCipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  void resetSeq() { seq_ = 0; }
  // The sequence number the next packet will have.
  uint32_t seq() const { return seq_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t packets() const { return packets_; }
  void resetCounters() { bytes_ = packets_ = 0; }
  void setPacketsForTest(uint64_t n) { packets_ = n; }

 private:
  Stream& s_;
  uint32_t max_;
  std::unique_ptr<PacketCipher> cipher_;
  PacketBuf buf_;
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0, packets_ = 0;
};

}  // namespace orv::ssh
