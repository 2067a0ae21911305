#include "internal/ssh/channel.h"

#include <algorithm>
#include <cstring>

#include "internal/ssh/connection.h"
#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

const Error& errChannelClosed() {
  static const Error e = Error::make("ssh: channel closed");
  return e;
}

std::optional<std::string> parseStringPayload(ByteView payload) {
  Reader r(payload);
  std::string s;
  if (!r.text(s, false) || !r.finish()) return std::nullopt;
  return s;
}

// --- ChannelRequest ---

ChannelRequest::ChannelRequest(ChannelRequest&& o) noexcept
    : ch_(std::move(o.ch_)),
      seq_(o.seq_),
      type_(std::move(o.type_)),
      wantReply_(o.wantReply_),
      replied_(o.replied_),
      payload_(std::move(o.payload_)) {
  o.replied_ = true;
}

ChannelRequest& ChannelRequest::operator=(ChannelRequest&& o) noexcept {
  if (this != &o) {
    (void)reply(false);
    ch_ = std::move(o.ch_);
    seq_ = o.seq_;
    type_ = std::move(o.type_);
    wantReply_ = o.wantReply_;
    replied_ = o.replied_;
    payload_ = std::move(o.payload_);
    o.replied_ = true;
  }
  return *this;
}

ChannelRequest::~ChannelRequest() { (void)reply(false); }

Error ChannelRequest::reply(bool ok) {
  if (!wantReply_ || replied_ || !ch_) return {};
  replied_ = true;
  return ch_->reply(seq_, ok);
}

// --- Channel ---

Channel::~Channel() { c_->close(); }
uint32_t Channel::id() const { return c_->id; }
const std::string& Channel::type() const { return c_->type; }
Result<ChannelRequest> Channel::nextRequest(const Context& ctx) { return c_->nextRequest(ctx); }
Result<size_t> Channel::read(std::span<uint8_t> buf, const Context& ctx) {
  return c_->read(buf, ctx);
}
Error Channel::write(ByteView data, const Context& ctx) { return c_->writeData(0, data, ctx); }
Error Channel::writeStderr(ByteView data, const Context& ctx) {
  return c_->writeData(1, data, ctx);
}
Error Channel::sendRequest(std::string_view type, ByteView payload, const Context& ctx) {
  return c_->sendRequest(type, payload, ctx);
}
Error Channel::sendExitStatus(uint32_t code, const Context& ctx) {
  Writer w;
  w.u32(code);
  return c_->sendRequest("exit-status", w.bytes(), ctx);
}
Error Channel::closeWrite(const Context& ctx) { return c_->closeWrite(ctx); }
void Channel::close() { c_->close(); }
bool Channel::peerEof() const {
  std::lock_guard lk(c_->mu);
  return c_->peerEof || c_->peerClosed;
}
bool Channel::peerClosed() const {
  std::lock_guard lk(c_->mu);
  return c_->peerClosed;
}

// --- ChannelCore ---

namespace detail {

ChannelCore::ChannelCore(std::shared_ptr<ConnCore> c, uint32_t id_, std::string type_,
                         uint32_t peerId_, uint32_t peerWindow_, uint32_t peerMaxPacket_,
                         uint32_t window_, uint32_t maxPacket_)
    : conn(std::move(c)),
      id(id_),
      type(std::move(type_)),
      peerId(peerId_),
      window(window_),
      maxPacket(maxPacket_),
      peerWindow(peerWindow_),
      peerMaxPacket(peerMaxPacket_),
      ourWindow(window_) {}

Error ChannelCore::onData(ByteView data) {
  std::lock_guard lk(mu);
  if (data.size() > maxPacket || data.size() > ourWindow)
    return Error::make(strf("channel %u: data beyond the window", id));
  ourWindow -= uint32_t(data.size());
  if (peerEof || peerClosed) return {};  // dropped; the peer said it was done
  // Compact now and then so a long transfer does not grow the buffer.
  if (inPos > 0 && inPos == in.size()) {
    in.clear();
    inPos = 0;
  } else if (inPos > window) {
    in.erase(in.begin(), in.begin() + ptrdiff_t(inPos));
    inPos = 0;
  }
  in.insert(in.end(), data.begin(), data.end());
  cv.notify_all();
  return {};
}

Error ChannelCore::onExtendedData(ByteView data) {
  uint32_t grant = 0;
  {
    std::lock_guard lk(mu);
    if (data.size() > maxPacket || data.size() > ourWindow)
      return Error::make(strf("channel %u: data beyond the window", id));
    // A client's standard error has no reader here: grant it back at once.
    ourWindow -= uint32_t(data.size());
    if (closeQueued || data.empty()) return {};
    ourWindow += uint32_t(data.size());
    grant = uint32_t(data.size());
  }
  Writer w;
  w.u8(kMsgChannelWindowAdjust).u32(peerId).u32(grant);
  return conn->send(w.bytes(), conn->ctx);
}

Error ChannelCore::onWindowAdjust(uint32_t n) {
  std::lock_guard lk(mu);
  // The window never exceeds 2^32-1; be lenient and cap it.
  peerWindow = std::min<uint64_t>(peerWindow + n, UINT32_MAX);
  cv.notify_all();
  return {};
}

void ChannelCore::onEof() {
  std::lock_guard lk(mu);
  peerEof = true;
  cv.notify_all();
}

void ChannelCore::onClose() {
  bool answer = false, free = false;
  {
    std::lock_guard lk(mu);
    peerClosed = true;
    if (!closeQueued) {
      closeQueued = true;
      answer = inflight == 0;
    }
    free = closeSent;
    cv.notify_all();
  }
  if (answer) sendClose();
  if (free) conn->release(id);
}

void ChannelCore::onRequest(std::string t, bool wantReply, Bytes payload) {
  std::lock_guard lk(mu);
  // The queue holds no reference back to the channel (that would be a
  // cycle); nextRequest attaches it.
  ChannelRequest r;
  r.type_ = std::move(t);
  r.wantReply_ = wantReply;
  r.payload_ = std::move(payload);
  if (wantReply) r.seq_ = nextReplySeq++;
  requests.push_back(std::move(r));
  cv.notify_all();
}

void ChannelCore::onConnEnded() {
  std::lock_guard lk(mu);
  connEnded = true;
  closeQueued = true;
  cv.notify_all();
}

Result<ChannelRequest> ChannelCore::nextRequest(const Context& ctx) {
  std::unique_lock lk(mu);
  if (!waitCtx(cv, lk, ctx,
               [&] { return !requests.empty() || peerClosed || connEnded || closeQueued; }))
    return fail(ctx.err());
  if (requests.empty()) return fail(errChannelClosed());
  ChannelRequest r = std::move(requests.front());
  requests.pop_front();
  r.ch_ = shared_from_this();
  return r;
}

Result<size_t> ChannelCore::read(std::span<uint8_t> buf, const Context& ctx) {
  if (buf.empty()) return 0;
  std::unique_lock lk(mu);
  if (!waitCtx(cv, lk, ctx, [&] {
        return inPos < in.size() || peerEof || peerClosed || connEnded || closeQueued;
      }))
    return fail(ctx.err());
  size_t n = std::min(buf.size(), in.size() - inPos);
  if (n == 0) {
    if (peerEof || peerClosed) return 0;
    return fail(errChannelClosed());
  }
  std::memcpy(buf.data(), in.data() + inPos, n);
  inPos += n;
  consumed += uint32_t(n);
  // Grant the window back in large steps, not per read.
  if (consumed < window / 2 || closeQueued || peerEof) return n;
  uint32_t grant = consumed;
  consumed = 0;
  ourWindow += grant;
  if (!beginSendLocked()) return n;
  lk.unlock();
  Writer w;
  w.u8(kMsgChannelWindowAdjust).u32(peerId).u32(grant);
  // The bytes are the caller's now; a failed grant shows on the next call.
  (void)sendInSlot(w.bytes(), conn->ctx);
  return n;
}

bool ChannelCore::beginSendLocked() const {
  if (closeQueued || connEnded) return false;
  const_cast<ChannelCore*>(this)->inflight++;
  return true;
}

Error ChannelCore::sendInSlot(ByteView msg, const Context& ctx) {
  Error e = conn->send(msg, ctx);
  finishSend();
  return e;
}

void ChannelCore::finishSend() {
  bool sendCloseNow = false;
  {
    std::lock_guard lk(mu);
    if (--inflight == 0 && closeQueued && !closeSent && !connEnded) sendCloseNow = true;
    cv.notify_all();
  }
  if (sendCloseNow) sendClose();
}

void ChannelCore::sendClose() {
  {
    std::lock_guard lk(mu);
    if (closeSent || connEnded) return;
    closeSent = true;
  }
  Writer w;
  w.u8(kMsgChannelClose).u32(peerId);
  (void)conn->send(w.bytes(), conn->ctx);
  bool free;
  {
    std::lock_guard lk(mu);
    free = peerClosed;
  }
  if (free) conn->release(id);
}

Error ChannelCore::writeData(uint32_t ext, ByteView data, const Context& ctx) {
  while (!data.empty()) {
    std::unique_lock lk(mu);
    if (!waitCtx(cv, lk, ctx, [&] { return peerWindow > 0 || closeQueued || connEnded; }))
      return ctx.err();
    if (eofSent || !beginSendLocked()) return errChannelClosed();
    size_t n = std::min<size_t>({data.size(), size_t(peerWindow), size_t(peerMaxPacket)});
    peerWindow -= n;
    lk.unlock();
    Writer w(n + 16);
    if (ext == 0)
      w.u8(kMsgChannelData).u32(peerId);
    else
      w.u8(kMsgChannelExtendedData).u32(peerId).u32(ext);
    w.string(data.first(n));
    if (Error e = sendInSlot(w.bytes(), ctx)) return e;
    data = data.subspan(n);
  }
  return {};
}

Error ChannelCore::sendRequest(std::string_view t, ByteView payload, const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (!beginSendLocked()) return errChannelClosed();
  }
  Writer w;
  w.u8(kMsgChannelRequest).u32(peerId).string(t).boolean(false).raw(payload);
  return sendInSlot(w.bytes(), ctx);
}

Error ChannelCore::closeWrite(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (eofSent) return {};
    if (!beginSendLocked()) return errChannelClosed();
    eofSent = true;
  }
  Writer w;
  w.u8(kMsgChannelEof).u32(peerId);
  return sendInSlot(w.bytes(), ctx);
}

void ChannelCore::close() {
  bool now = false;
  {
    std::lock_guard lk(mu);
    if (!closeQueued) {
      closeQueued = true;
      now = inflight == 0;
    }
    cv.notify_all();
  }
  if (now) sendClose();
}

Error ChannelCore::reply(uint64_t seq, bool ok) {
  {
    std::lock_guard lk(mu);
    replies[seq] = ok;
    if (replySending) return {};  // the thread draining sends it in turn
    replySending = true;
  }
  return drainReplies();
}

Error ChannelCore::drainReplies() {
  Error first;
  std::unique_lock lk(mu);
  for (;;) {
    auto it = replies.find(replyDue);
    if (it == replies.end()) break;
    bool ok = it->second;
    replies.erase(it);
    ++replyDue;
    if (peerClosed || !beginSendLocked()) continue;  // nobody to answer any more
    lk.unlock();
    Writer w;
    w.u8(ok ? kMsgChannelSuccess : kMsgChannelFailure).u32(peerId);
    Error e = sendInSlot(w.bytes(), conn->ctx);
    if (e && !first) first = e;
    lk.lock();
  }
  replySending = false;
  return first;
}

}  // namespace detail
}  // namespace orv::ssh
