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
  Error writeAll(ByteView data, const Context& ctx) override { return s_.writeAll(data, ctx); }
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

std::span<uint8_t> PacketBuf::take(size_t n) {
  if (n > cap_) {
    // Grown in steps, so a rising size does not reallocate each time.
    size_t c = std::max(n, std::min(cap_ * 2, kKeep));
    p_.reset(new uint8_t[c]);
    cap_ = c;
  }
  return {p_.get(), n};
}

void PacketBuf::trim() {
  if (cap_ > kKeep) {
    p_.reset();
    cap_ = 0;
  }
}

Error PacketWriter::write(ByteView payload, const Context& ctx) {
  if (packets_ >= kMaxPacketsPerKey)
    return Error::make("sequence number would wrap before new keys");
  size_t bs = cipher_->blockSize();
  // Aligned part: padding_length, payload, padding (+ the length field unless it stays outside).
  size_t aligned = 1 + payload.size() + (cipher_->lengthOutside() ? 0 : 4);
  size_t pad = bs - aligned % bs;
  if (pad < 4) pad += bs;
  size_t packetLength = 1 + payload.size() + pad;
  if (packetLength > 0xffffffffu - 64) return Error::make("payload too large");

  auto pkt = buf_.take(4 + packetLength + cipher_->tagLen());
  pkt[0] = uint8_t(packetLength >> 24);
  pkt[1] = uint8_t(packetLength >> 16);
  pkt[2] = uint8_t(packetLength >> 8);
  pkt[3] = uint8_t(packetLength);
  pkt[4] = uint8_t(pad);
  if (!payload.empty()) std::memcpy(pkt.data() + 5, payload.data(), payload.size());
  // Padding needs no secrecy, only unpredictability.
  gcry_create_nonce(pkt.data() + 5 + payload.size(), pad);

  // Encrypted in place: the one copy of the payload is the one above.
  if (Error e = cipher_->seal(seq_, pkt)) return e.wrap("packet");
  Error e;
  if (held_)
    pending_.insert(pending_.end(), pkt.begin(), pkt.end());
  else
    e = s_.writeAll(pkt, ctx);
  buf_.trim();
  if (e) return e;
  ++seq_;
  ++packets_;
  bytes_ += pkt.size();
  return {};
}

Error PacketWriter::release(const Context& ctx) {
  held_ = false;
  Bytes p = std::move(pending_);
  pending_.clear();
  return p.empty() ? Error{} : s_.writeAll(p, ctx);
}

Result<Bytes> PacketReader::read(const Context& ctx) {
  if (packets_ >= kMaxPacketsPerKey) return bad("sequence number would wrap before new keys");
  size_t headLen = cipher_->headLen();
  size_t tagLen = cipher_->tagLen();
  size_t bs = cipher_->blockSize();
  uint8_t head[16];
  if (Error e = s_.readFull(std::span<uint8_t>(head, headLen), ctx)) return fail(e);
  auto lenOr = cipher_->length(seq_, std::span<uint8_t>(head, headLen));
  if (!lenOr) return fail(lenOr.error());
  uint32_t len = *lenOr;
  // Bounds and alignment before any allocation.
  if (len > max_) return bad(strf("packet length %u exceeds the limit of %u", len, max_));
  if (len < kMinPacketLength || len + 4 < headLen)
    return bad(strf("packet length %u too small", len));
  if ((cipher_->lengthOutside() ? len : len + 4) % bs != 0)
    return bad(strf("packet length %u not a multiple of the block size %u", len, unsigned(bs)));

  // Read straight into the buffer the cipher opens in place.
  auto pkt = buf_.take(4 + size_t(len) + tagLen);
  std::memcpy(pkt.data(), head, headLen);
  if (Error e = s_.readFull(pkt.subspan(headLen), ctx)) return fail(e);
  if (Error e = cipher_->open(seq_, pkt)) return fail(e.wrap(strf("packet %u", seq_)));
  ++seq_;
  ++packets_;
  bytes_ += pkt.size();

  uint8_t pad = pkt[4];
  if (pad < 4 || size_t(pad) + 1 > len) return bad(strf("bad padding length %u", pad));
  size_t n = len - 1 - pad;
  if (n == 0) return bad("empty packet");
  Bytes out(pkt.begin() + 5, pkt.begin() + 5 + n);
  buf_.trim();
  return out;
}

}  // namespace orv::ssh
