#include "internal/ssh/channel.h"

#include <algorithm>
#include <array>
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
void Channel::refuseRequests() { c_->refuseRequests(); }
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
  return c_->in != detail::InHalf::Open;
}
bool Channel::peerClosed() const {
  std::lock_guard lk(c_->mu);
  return c_->in == detail::InHalf::Closed;
}
void Channel::onClose(std::function<void()> fn) { c_->setOnClose(std::move(fn)); }

// --- ChannelCore ---

namespace detail {

namespace {
// One network write carries at most this much channel data.
constexpr size_t kWriteRunBytes = 256 * 1024;
constexpr size_t kWriteRunPackets = 64;
}  // namespace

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
  // Dropped once the peer said it was done, or once we are: nobody reads it.
  if (in != InHalf::Open || !sendingLocked()) return {};
  bool wasEmpty = inPos == inBuf.size();
  // Compact now and then so a long transfer does not grow the buffer.
  if (inPos > 0 && inPos == inBuf.size()) {
    inBuf.clear();
    inPos = 0;
  } else if (inPos > window) {
    inBuf.erase(inBuf.begin(), inBuf.begin() + ptrdiff_t(inPos));
    inPos = 0;
  }
  inBuf.insert(inBuf.end(), data.begin(), data.end());
  if (wasEmpty && readers > 0) cv.notify_all();
  return {};
}

Error ChannelCore::onExtendedData(ByteView data) {
  uint32_t grant = 0;
  {
    std::lock_guard lk(mu);
    if (data.size() > maxPacket || data.size() > ourWindow)
      return Error::make(strf("channel %u: data beyond the window", id));
    ourWindow -= uint32_t(data.size());
    // A client's standard error has no reader here: grant it back at once
    // (through a send slot like every other message of the channel).
    if (data.empty() || !beginSendLocked()) return {};
    ourWindow += uint32_t(data.size());
    grant = uint32_t(data.size());
  }
  Writer w;
  w.u8(kMsgChannelWindowAdjust).u32(peerId).u32(grant);
  return sendInSlot(w.bytes(), conn->ctx);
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
  if (in == InHalf::Open) in = InHalf::Eof;
  cv.notify_all();
}

void ChannelCore::runCloseFn(std::function<void()>& fn) {
  if (!fn) return;
  fn();
  std::lock_guard lk(mu);
  closeFnRunning = false;
  cv.notify_all();
}

void ChannelCore::onClose() {
  std::function<void()> fn;
  bool closeNow, free, decided;
  {
    std::unique_lock lk(mu);
    in = InHalf::Closed;
    decided = queueCloseLocked(fn);
    closeNow = takeCloseLocked();
    free = takeReleaseLocked();
    cv.notify_all();
    // Our own close is running its callback on another thread: the peer's
    // next message is handled only after it.
    if (!fn) cv.wait(lk, [&] { return !closeFnRunning; });
  }
  runCloseFn(fn);
  if (closeNow) writeClose();
  if (free) conn->release(id, this);
  if (decided) conn->busyDown();
}

Error ChannelCore::onRequest(std::string t, bool wantReply, Bytes payload) {
  std::unique_lock lk(mu);
  // After either CLOSE nobody takes requests and no answer may go out.
  if (in == InHalf::Closed || !sendingLocked()) return {};
  if (requests.size() >= kMaxQueuedRequests ||
      requestBytes + payload.size() > kMaxQueuedRequestBytes)
    return Error::make(strf("channel %u: too many requests waiting", id));
  if (wantReply && nextReplySeq - replyDue >= kMaxPendingReplies)
    return Error::make(strf("channel %u: too many requests waiting for their reply", id));
  if (refusing) {
    if (!wantReply) return {};
    uint64_t seq = nextReplySeq++;
    lk.unlock();
    // A failed send ends the connection by itself; it is no fault of the peer's.
    (void)reply(seq, false);
    return {};
  }
  // The queue holds no reference back to the channel (that would be a
  // cycle); nextRequest attaches it.
  ChannelRequest r;
  r.type_ = std::move(t);
  r.wantReply_ = wantReply;
  r.payload_ = std::move(payload);
  if (wantReply) r.seq_ = nextReplySeq++;
  requestBytes += r.payload_.size();
  requests.push_back(std::move(r));
  cv.notify_all();
  return {};
}

void ChannelCore::onConnEnded() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu);
    connEnded = true;
    (void)queueCloseLocked(fn);
    cv.notify_all();
  }
  runCloseFn(fn);
}

void ChannelCore::setOnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu);
    if (sendingLocked()) {
      onCloseFn = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void ChannelCore::refuseRequests() {
  std::deque<ChannelRequest> waiting;
  {
    std::lock_guard lk(mu);
    refusing = true;
    waiting.swap(requests);
    requestBytes = 0;
    cv.notify_all();
  }
  for (const ChannelRequest& r : waiting)
    if (r.wantReply_) (void)reply(r.seq_, false);
}

Result<ChannelRequest> ChannelCore::nextRequest(const Context& ctx) {
  std::unique_lock lk(mu);
  if (!waitCtx(*this, lk, ctx,
               [&] { return !requests.empty() || in == InHalf::Closed || !sendingLocked(); }))
    return fail(ctx.err());
  if (requests.empty()) return fail(errChannelClosed());
  ChannelRequest r = std::move(requests.front());
  requests.pop_front();
  requestBytes -= r.payload_.size();
  r.ch_ = shared_from_this();
  return r;
}

Result<size_t> ChannelCore::read(std::span<uint8_t> buf, const Context& ctx) {
  if (buf.empty()) return 0;
  std::unique_lock lk(mu);
  ++readers;
  bool got = waitCtx(*this, lk, ctx, [&] {
    return inPos < inBuf.size() || in != InHalf::Open || !sendingLocked();
  });
  --readers;
  if (!got) return fail(ctx.err());
  size_t n = std::min(buf.size(), inBuf.size() - inPos);
  if (n == 0) {
    if (in != InHalf::Open) return 0;
    return fail(errChannelClosed());
  }
  std::memcpy(buf.data(), inBuf.data() + inPos, n);
  inPos += n;
  consumed += uint32_t(n);
  // Grant the window back in large steps, not per read.
  if (consumed < window / 2 || in != InHalf::Open) return n;
  if (!beginSendLocked()) return n;
  uint32_t grant = consumed;
  consumed = 0;
  ourWindow += grant;
  lk.unlock();
  Writer w;
  w.u8(kMsgChannelWindowAdjust).u32(peerId).u32(grant);
  // The bytes are the caller's now; a failed grant shows on the next call.
  (void)sendInSlot(w.bytes(), conn->ctx);
  return n;
}

bool ChannelCore::beginSendLocked() {
  if (!sendingLocked()) return false;
  inflight++;
  return true;
}

Error ChannelCore::sendInSlot(ByteView msg, const Context& ctx) {
  MessageParts m{msg, {}};
  return sendInSlot(std::span<const MessageParts>(&m, 1), ctx);
}

Error ChannelCore::sendInSlot(std::span<const MessageParts> msgs, const Context& ctx) {
  Error e = conn->send(msgs, ctx);
  bool closeNow;
  {
    std::lock_guard lk(mu);
    --inflight;
    closeNow = takeCloseLocked();
    cv.notify_all();
  }
  if (closeNow) writeClose();
  return e;
}

bool ChannelCore::queueCloseLocked(std::function<void()>& fn) {
  if (out == OutHalf::Open || out == OutHalf::EofSent) {
    out = OutHalf::CloseQueued;
    fn = std::move(onCloseFn);
    onCloseFn = nullptr;
    closeFnRunning = bool(fn);
    inBuf = Bytes();
    inPos = 0;
    // Queued requests hold no channel reference: dropping them sends nothing.
    requests.clear();
    requestBytes = 0;
    replies.clear();
    return true;
  }
  return false;
}

bool ChannelCore::takeCloseLocked() {
  if (out != OutHalf::CloseQueued || inflight > 0 || connEnded) return false;
  out = OutHalf::CloseWriting;
  return true;
}

bool ChannelCore::takeReleaseLocked() {
  if (out != OutHalf::Closed || in != InHalf::Closed || released) return false;
  released = true;
  return true;
}

void ChannelCore::writeClose() {
  Writer w;
  w.u8(kMsgChannelClose).u32(peerId);
  (void)conn->send(w.bytes(), conn->ctx);
  bool free;
  {
    std::lock_guard lk(mu);
    // Only now: the id may be reused once our CLOSE is on its way.
    out = OutHalf::Closed;
    free = takeReleaseLocked();
    cv.notify_all();
  }
  if (free) conn->release(id, this);
}

Error ChannelCore::writeData(uint32_t ext, ByteView data, const Context& ctx) {
  while (!data.empty()) {
    std::unique_lock lk(mu);
    auto canSend = [&] { return peerWindow > 0 || !sendingLocked(); };
    if (!canSend()) {
      // A window the peer keeps shut is a peer that stopped reading.
      Context windowWait = ctx.withTimeout(conn->cfg.writeTimeout);
      if (!waitCtx(*this, lk, windowWait, canSend)) {
        if (ctx.done()) return ctx.err();
        lk.unlock();
        conn->stalled(strf("channel %u: window shut for %s", id,
                           durationText(conn->cfg.writeTimeout).c_str()));
        return errPeerStalled();
      }
    }
    if (out != OutHalf::Open || !beginSendLocked()) return errChannelClosed();
    // As much as the window takes, in packets of the peer's largest, framed
    // straight from data and written with one system call.
    size_t n = std::min<size_t>({data.size(), size_t(peerWindow), kWriteRunBytes,
                                 size_t(peerMaxPacket) * kWriteRunPackets});
    peerWindow -= n;
    lk.unlock();
    std::array<std::array<uint8_t, 13>, kWriteRunPackets> heads;
    std::array<MessageParts, kWriteRunPackets> msgs;
    size_t count = 0;
    for (size_t off = 0; off < n; off += peerMaxPacket, ++count) {
      auto piece = data.subspan(off, std::min<size_t>(peerMaxPacket, n - off));
      uint8_t* h = heads[count].data();
      size_t hl = 0;
      auto u32 = [&](uint32_t v) {
        h[hl++] = uint8_t(v >> 24);
        h[hl++] = uint8_t(v >> 16);
        h[hl++] = uint8_t(v >> 8);
        h[hl++] = uint8_t(v);
      };
      h[hl++] = ext == 0 ? kMsgChannelData : kMsgChannelExtendedData;
      u32(peerId);
      if (ext != 0) u32(ext);
      u32(uint32_t(piece.size()));
      msgs[count] = {ByteView(h, hl), piece};
    }
    if (Error e = sendInSlot(std::span<const MessageParts>(msgs.data(), count), ctx)) return e;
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
    if (out == OutHalf::EofSent) return {};
    if (out != OutHalf::Open || !beginSendLocked()) return errChannelClosed();
    out = OutHalf::EofSent;
  }
  Writer w;
  w.u8(kMsgChannelEof).u32(peerId);
  return sendInSlot(w.bytes(), ctx);
}

void ChannelCore::close() {
  std::function<void()> fn;
  bool closeNow, decided;
  {
    std::lock_guard lk(mu);
    decided = queueCloseLocked(fn);
    closeNow = takeCloseLocked();
    cv.notify_all();
  }
  runCloseFn(fn);
  if (closeNow) writeClose();
  if (decided) conn->busyDown();
}

Error ChannelCore::reply(uint64_t seq, bool ok) {
  {
    std::lock_guard lk(mu);
    if (!sendingLocked()) return {};  // nobody to answer any more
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
    if (in == InHalf::Closed || !beginSendLocked()) continue;  // nobody to answer any more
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
