#include "internal/ssh/packet.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "internal/base/crypto.h"

namespace orv::ssh {

namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(sys::Socket s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx) override {
    return s_.read(buf, ctx);
  }
  Error readFull(std::span<uint8_t> buf, const Context& ctx) override {
    return s_.readFull(buf, ctx);
  }
  Result<std::optional<size_t>> tryRead(std::span<uint8_t> buf) override { return s_.tryRead(buf); }
  Error writeAll(ByteView data, const Context& ctx) override { return s_.writeAll(data, ctx); }
  Result<size_t> trySend(ByteView data) override { return s_.trySend(data); }
  Result<sys::Ready> waitFor(bool read, bool write, sys::Waker* w, Duration timeout) override {
    return s_.waitFor(read, write, w, timeout);
  }
  void readLowWater(size_t n) override { s_.setReadLowWater(n); }
  bool lowWaterHonoured() const override { return sys::Socket::readLowWaterHonoured(); }
  void shutdown() override { s_.shutdown(); }
  std::string remoteAddr() const override { return s_.remoteAddr(); }

 private:
  sys::Socket s_;
};

}  // namespace

const Error& errPacketFormat() {
  static const Error e = Error::make("bad packet");
  return e;
}

namespace {
std::unexpected<Error> bad(std::string text) {
  return fail(errPacketFormat().wrapAs(std::move(text)));
}
}  // namespace

std::unique_ptr<Stream> socketStream(sys::Socket sock) {
  return std::make_unique<SocketStream>(std::move(sock));
}

namespace {
// The write buffer grows to hold a run of packets; one far above the usual
// run is let go once runs have been short for a while.
constexpr size_t kWriteKeep = 512 * 1024;
constexpr int kShortRunsBeforeTrim = 256;
}  // namespace

uint8_t* PacketWriter::room(size_t n) {
  if (len_ + n > cap_) {
    size_t keep = len_ - sent_;
    size_t c = std::max(keep + n, std::min(std::max<size_t>(cap_ * 2, 4096), kWriteKeep));
    if (c > cap_) {
      std::unique_ptr<uint8_t[]> nb(new uint8_t[c]);
      if (keep) std::memcpy(nb.get(), buf_.get() + sent_, keep);
      buf_ = std::move(nb);
      cap_ = c;
    } else if (keep) {
      std::memmove(buf_.get(), buf_.get() + sent_, keep);
    }
    len_ = keep;
    sent_ = 0;
  }
  return buf_.get() + len_;
}

Error PacketWriter::frame(ByteView head, ByteView body) {
  if (packets_ >= kMaxPacketsPerKey)
    return Error::make("sequence number would wrap before new keys");
  size_t payload = head.size() + body.size();
  size_t bs = cipher_->blockSize();
  // Aligned part: padding_length, payload, padding (+ the length field unless it stays outside).
  size_t aligned = 1 + payload + (cipher_->lengthOutside() ? 0 : 4);
  size_t pad = bs - aligned % bs;
  if (pad < 4) pad += bs;
  size_t packetLength = 1 + payload + pad;
  if (packetLength > 0xffffffffu - 64) return Error::make("payload too large");

  size_t total = 4 + packetLength + cipher_->tagLen();
  std::span<uint8_t> pkt(room(total), total);
  pkt[0] = uint8_t(packetLength >> 24);
  pkt[1] = uint8_t(packetLength >> 16);
  pkt[2] = uint8_t(packetLength >> 8);
  pkt[3] = uint8_t(packetLength);
  pkt[4] = uint8_t(pad);
  padding(pkt.data() + 5 + payload, pad);

  // The payload goes from the caller's buffers straight through the cipher
  // into the packet: its one copy is the cipher's output.
  if (Error e = cipher_->sealParts(seq_, pkt, 5, head, body)) return e.wrap("packet");
  len_ += total;
  ++seq_;
  ++packets_;
  bytes_ += total;
  return {};
}

void PacketWriter::padding(uint8_t* out, size_t n) {
  // Padding needs no secrecy, only unpredictability: nonce bytes, drawn a
  // pool at a time (each draw costs libgcrypt a process check), each used once.
  if (padLeft_ < n) {
    gcry_create_nonce(padPool_.data(), padPool_.size());
    padLeft_ = padPool_.size();
  }
  std::memcpy(out, padPool_.data() + padPool_.size() - padLeft_, n);
  padLeft_ -= n;
}

Error PacketWriter::writeParts(ByteView head, ByteView body, const Context& ctx) {
  if (Error e = frame(head, body)) return e;
  return held_ ? Error{} : flush(ctx);
}

void PacketWriter::written() {
  // A buffer grown for long runs stays until many short runs in a row show
  // the traffic has calmed (let go and grown again each time, every page of
  // it would cost a fault).
  shortRuns_ = len_ < kWriteKeep / 4 ? shortRuns_ + 1 : 0;
  len_ = sent_ = 0;
  if (cap_ > kWriteKeep && shortRuns_ >= kShortRunsBeforeTrim) {
    buf_.reset();
    cap_ = 0;
  }
}

Error PacketWriter::flush(const Context& ctx) {
  Error e = pending() ? s_.writeAll(ByteView(buf_.get() + sent_, pending()), ctx) : Error{};
  written();
  return e;
}

Result<bool> PacketWriter::tryFlush() {
  while (pending()) {
    auto n = s_.trySend(ByteView(buf_.get() + sent_, pending()));
    if (!n) return fail(n.error());
    if (*n == 0) return false;
    sent_ += *n;
  }
  written();
  return true;
}

namespace {
// The read-ahead buffer: small for a quiet connection, grown up to kReadMax
// while reads keep filling it, and let go once empty after small reads.
constexpr size_t kReadMin = 16 * 1024;
constexpr size_t kReadMax = 256 * 1024;
}  // namespace

void PacketReader::makeRoom() {
  size_t need = headDone_ ? total_ : 16;
  size_t avail = end_ - start_;
  if (start_ > 0 &&
      (start_ == end_ || cap_ - end_ < std::max(need - std::min(need, avail), kReadMin / 2))) {
    // Only the unread tail moves (at most one packet).
    if (avail) std::memmove(buf_.get(), buf_.get() + start_, avail);
    start_ = 0;
    end_ = avail;
  }
  size_t want = std::max({need, kReadMin, lastFull_ ? std::min(cap_ * 2, kReadMax) : cap_});
  if (want > cap_) {
    std::unique_ptr<uint8_t[]> n(new uint8_t[want]);
    if (avail) std::memcpy(n.get(), buf_.get() + start_, avail);
    buf_ = std::move(n);
    cap_ = want;
    start_ = 0;
    end_ = avail;
  }
}

Result<size_t> PacketReader::readInto(const Context* ctx) {
  makeRoom();
  std::span<uint8_t> room(buf_.get() + end_, cap_ - end_);
  size_t n;
  if (ctx) {
    auto r = s_.read(room, *ctx);
    if (!r) return fail(r.error());
    if (*r == 0) return fail("EOF");
    n = *r;
  } else {
    auto r = s_.tryRead(room);
    if (!r) return fail(r.error());
    if (!*r) return size_t(0);
    if (**r == 0) return fail("EOF");
    n = **r;
  }
  lastFull_ = n == room.size();
  lastRead_ = n;
  received_ += n;
  end_ += n;
  return n;
}

bool PacketReader::fill() {
  if (pending_ || fault_) return false;
  auto n = readInto(nullptr);
  if (!n) {
    pending_ = n.error();
    return true;
  }
  return *n > 0;
}

Result<bool> PacketReader::head() {
  if (headDone_) return true;
  size_t headLen = cipher_->headLen();
  if (end_ - start_ < headLen) return false;
  auto lenOr = cipher_->length(seq_, std::span<uint8_t>(buf_.get() + start_, headLen));
  if (!lenOr) return fail(lenOr.error());
  uint32_t len = *lenOr;
  size_t bs = cipher_->blockSize();
  // Bounds and alignment before any room is made for it.
  if (len > max_) return bad(strf("packet length %u exceeds the limit of %u", len, max_));
  if (len < kMinPacketLength || len + 4 < headLen)
    return bad(strf("packet length %u too small", len));
  if ((cipher_->lengthOutside() ? len : len + 4) % bs != 0)
    return bad(strf("packet length %u not a multiple of the block size %u", len, unsigned(bs)));
  headDone_ = true;
  total_ = 4 + size_t(len) + cipher_->tagLen();
  return true;
}

bool PacketReader::whole() {
  if (pending_ || fault_) return true;
  auto h = head();
  if (!h) return true;  // next() reports it
  return *h && end_ - start_ >= total_;
}

size_t PacketReader::missing() {
  if (whole()) return 0;
  size_t have = end_ - start_;
  return headDone_ ? total_ - have : cipher_->headLen() - have;
}

Result<std::optional<ByteView>> PacketReader::next() {
  if (fault_) return fail(fault_);
  bool ended = false;
  auto r = [&]() -> Result<std::optional<ByteView>> {
    if (packets_ >= kMaxPacketsPerKey) return bad("sequence number would wrap before new keys");
    auto h = head();
    if (!h) return fail(h.error());
    if (!*h || end_ - start_ < total_) {
      ended = bool(pending_);
      if (pending_) return fail(pending_);
      return std::optional<ByteView>();
    }
    std::span<uint8_t> pkt(buf_.get() + start_, total_);
    if (Error e = cipher_->open(seq_, pkt)) return fail(e.wrap(strf("packet %u", seq_)));
    ++seq_;
    ++packets_;
    bytes_ += pkt.size();
    start_ += total_;
    headDone_ = false;
    size_t len = total_ - 4 - cipher_->tagLen();
    uint8_t pad = pkt[4];
    if (pad < 4 || size_t(pad) + 1 > len) return bad(strf("bad padding length %u", pad));
    size_t n = len - 1 - pad;
    if (n == 0) return bad("empty packet");
    return std::optional<ByteView>(ByteView(pkt.data() + 5, n));
  }();
  if (!r && !ended) fault_ = r.error();
  if (r && !*r && start_ == end_ && cap_ > kReadMin && lastRead_ < kReadMin) {
    // Nothing buffered after small reads: a quiet connection keeps no big buffer.
    buf_.reset();
    cap_ = start_ = end_ = 0;
  }
  return r;
}

Result<ByteView> PacketReader::readView(const Context& ctx) {
  for (;;) {
    auto p = next();
    if (!p) return fail(p.error());
    if (*p) return **p;
    auto n = readInto(&ctx);
    if (!n) return fail(n.error());
  }
}

Result<Bytes> PacketReader::read(const Context& ctx) {
  auto v = readView(ctx);
  if (!v) return fail(v.error());
  return Bytes(v->begin(), v->end());
}

}  // namespace orv::ssh
