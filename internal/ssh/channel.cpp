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
bool Channel::peerEof() const { return c_->peerEof(); }
bool Channel::peerClosed() const { return c_->peerClosed(); }
void Channel::onClose(std::function<void()> fn) { c_->setOnClose(std::move(fn)); }

// --- ChannelCore ---

namespace detail {

namespace {
// A write posts at most this much at a time, and at most this much beyond
// what the peer's window takes (the loop holds that part).
constexpr size_t kWriteRunBytes = 256 * 1024;
}  // namespace

ChannelCore::ChannelCore(std::shared_ptr<ConnCore> c, uint32_t id_, uint64_t serial_,
                         std::string type_, uint32_t peerId_, uint32_t peerWindow,
                         uint32_t peerMaxPacket, uint32_t window_, uint32_t maxPacket_)
    : conn(std::move(c)),
      id(id_),
      serial(serial_),
      type(std::move(type_)),
      peerId(peerId_),
      window(window_),
      maxPacket(maxPacket_),
      credit(peerWindow),
      peerWindow_(peerWindow),
      peerMaxPacket_(peerMaxPacket),
      ourWindow_(window_) {}

// --- the loop's side ---

Error ChannelCore::onData(ByteView data) {
  if (data.size() > maxPacket || data.size() > ourWindow_)
    return Error::make(strf("channel %u: data beyond the window", id));
  ourWindow_ -= uint32_t(data.size());
  // Dropped once the peer said it was done, or once we are: nobody reads it.
  if (in != InHalf::Open || decided_) return {};
  std::lock_guard lk(mu);
  if (!sendingLocked()) return {};
  // A lending reader found inBuf empty, and inBuf takes input only once the
  // lent buffer is full: the order of the bytes holds.
  if (lent && lentLen < lentCap) {
    size_t n = std::min(data.size(), lentCap - lentLen);
    std::memcpy(lent + lentLen, data.data(), n);
    lentLen += n;
    data = data.subspan(n);
  }
  if (!data.empty()) {
    // Compact now and then so a long transfer does not grow the buffer.
    if (inPos > 0 && inPos == inBuf.size()) {
      inBuf.clear();
      inPos = 0;
    } else if (inPos > window) {
      inBuf.erase(inBuf.begin(), inBuf.begin() + ptrdiff_t(inPos));
      inPos = 0;
    }
    inBuf.insert(inBuf.end(), data.begin(), data.end());
  }
  // A reader is woken once per turn, not per packet (the loop calls
  // wakeWaiters after the turn's input).
  if (!wakeDue_ && waiters > 0) {
    wakeDue_ = true;
    conn->toWake.push_back(shared_from_this());
  }
  return {};
}

void ChannelCore::wakeWaiters() {
  wakeDue_ = false;
  std::unique_lock lk(mu);
  notifyUnlock(lk);
}

void ChannelCore::notifyUnlock(std::unique_lock<std::mutex>& lk) {
  int n = waiters;
  lk.unlock();
  // Mostly one session waits here: wake just it, and after the unlock so
  // that it does not wake into a held lock.
  if (n == 1)
    cv.notify_one();
  else if (n > 1)
    cv.notify_all();
}

Error ChannelCore::onExtendedData(ByteView data) {
  if (data.size() > maxPacket || data.size() > ourWindow_)
    return Error::make(strf("channel %u: data beyond the window", id));
  ourWindow_ -= uint32_t(data.size());
  // A client's standard error has no reader here: grant it back at once.
  if (data.empty() || decided_) return {};
  return grant(uint32_t(data.size()));
}

Error ChannelCore::onWindowAdjust(uint32_t n) {
  // The window never exceeds 2^32-1; be lenient and cap it.
  uint64_t before = peerWindow_;
  peerWindow_ = std::min<uint64_t>(peerWindow_ + n, UINT32_MAX);
  {
    std::unique_lock lk(mu);
    credit += peerWindow_ - before;
    notifyUnlock(lk);
  }
  return flushHeld();
}

void ChannelCore::onEof() {
  std::lock_guard lk(mu);
  if (in == InHalf::Open) in = InHalf::Eof;
  eofSeen = true;
  if (waiters > 0) cv.notify_all();
}

Error ChannelCore::onClose() {
  {
    std::lock_guard lk(mu);
    in = InHalf::Closed;
    cv.notify_all();
  }
  // Nothing more goes to a peer that closed; our CLOSE answers it now.
  held_.clear();
  heldAnswers_ = 0;
  setShut(false);
  decide();
  if (closeSent_) {
    maybeRelease();
    return {};
  }
  return writeClose();
}

Error ChannelCore::onRequest(std::string t, bool wantReply, Bytes payload) {
  // After either CLOSE nobody takes requests and no answer may go out.
  if (in == InHalf::Closed || decided_) return {};
  {
    std::lock_guard lk(mu);
    if (!sendingLocked()) return {};
    if (requests.size() >= kMaxQueuedRequests ||
        requestBytes + payload.size() > kMaxQueuedRequestBytes)
      return Error::make(strf("channel %u: too many requests waiting", id));
    if (wantReply && nextReplySeq_ - replyDue_ + heldAnswers_ >= kMaxPendingReplies)
      return Error::make(strf("channel %u: too many requests waiting for their reply", id));
    if (!refusing) {
      // The queue holds no reference back to the channel (that would be a
      // cycle); nextRequest attaches it.
      ChannelRequest r;
      r.type_ = std::move(t);
      r.wantReply_ = wantReply;
      r.payload_ = std::move(payload);
      if (wantReply) r.seq_ = nextReplySeq_++;
      requestBytes += r.payload_.size();
      requests.push_back(std::move(r));
      if (waiters > 0) cv.notify_all();
      return {};
    }
  }
  if (!wantReply) return {};
  return applyReply(nextReplySeq_++, false);
}

Error ChannelCore::apply(ChanCmd cmd, uint64_t arg, ByteView bytes) {
  switch (cmd) {
    case ChanCmd::Close:
      decide();
      closeWanted_ = true;
      return held_.empty() && !closeSent_ ? writeClose() : Error{};
    case ChanCmd::Grant:
      // Not behind held data: the peer may need it to go on at all.
      return decided_ ? Error{} : grant(uint32_t(arg));
    default:
      break;
  }
  // Nothing follows our close.
  if (decided_) return {};
  switch (cmd) {
    case ChanCmd::Data:
      return eofSent_ ? Error{} : emitData(uint32_t(arg), bytes);
    case ChanCmd::Msg:
      if (!bytes.empty() && bytes[0] == kMsgChannelEof) eofSent_ = true;
      return emitMsg(bytes);
    case ChanCmd::Reply:
      return applyReply(arg >> 1, arg & 1);
    default:
      return {};
  }
}

void ChannelCore::onConnEnded() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu);
    done = true;
    fn = std::move(onCloseFn);
    onCloseFn = nullptr;
    cv.notify_all();
  }
  held_.clear();
  heldAnswers_ = 0;
  shutSince_.reset();
  decided_ = true;
  if (fn) fn();
}

Error ChannelCore::emitMsg(ByteView msg, bool answer) {
  if (!held_.empty()) {
    held_.push_back(Held{false, 0, Bytes(msg.begin(), msg.end()), 0, answer});
    heldAnswers_ += answer;
    return {};
  }
  return conn->t->queueMessage(msg, {});
}

Error ChannelCore::emitData(uint32_t ext, ByteView data) {
  if (!held_.empty()) {
    held_.push_back(Held{true, ext, Bytes(data.begin(), data.end())});
    return {};
  }
  auto n = frame(ext, data);
  if (!n) return n.error();
  if (*n < data.size()) {
    held_.push_back(Held{true, ext, Bytes(data.begin() + ptrdiff_t(*n), data.end())});
    setShut(true);
  }
  return {};
}

Result<size_t> ChannelCore::frame(uint32_t ext, ByteView data) {
  size_t off = 0;
  while (off < data.size() && peerWindow_ > 0) {
    size_t n = std::min<size_t>({data.size() - off, size_t(peerWindow_), peerMaxPacket_});
    std::array<uint8_t, 13> h;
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
    u32(uint32_t(n));
    if (Error e = conn->t->queueMessage(ByteView(h.data(), hl), data.subspan(off, n)))
      return fail(e);
    peerWindow_ -= n;
    off += n;
  }
  return off;
}

Error ChannelCore::flushHeld() {
  bool moved = false;
  while (!held_.empty()) {
    Held& h = held_.front();
    if (h.data) {
      auto n = frame(h.ext, ByteView(h.bytes).subspan(h.pos));
      if (!n) return n.error();
      moved = moved || *n > 0;
      h.pos += *n;
      if (h.pos < h.bytes.size()) break;
    } else if (Error e = conn->t->queueMessage(h.bytes, {})) {
      return e;
    }
    heldAnswers_ -= h.answer;
    held_.pop_front();
  }
  if (held_.empty()) {
    setShut(false);
    if (closeWanted_ && !closeSent_) return writeClose();
  } else if (moved) {
    // The window moved: the stall counts from now.
    shutSince_ = conn->clock->steady();
  }
  return {};
}

void ChannelCore::setShut(bool shut) {
  if (shut == shutSince_.has_value()) return;
  if (shut) {
    shutSince_ = conn->clock->steady();
    conn->shut.push_back(this);
  } else {
    shutSince_.reset();
    std::erase(conn->shut, this);
  }
}

Error ChannelCore::applyReply(uint64_t seq, bool ok) {
  replies_[seq] = ok;
  for (auto it = replies_.find(replyDue_); it != replies_.end(); it = replies_.find(replyDue_)) {
    bool yes = it->second;
    replies_.erase(it);
    ++replyDue_;
    if (in == InHalf::Closed) continue;  // nobody to answer any more
    Writer w;
    w.u8(yes ? kMsgChannelSuccess : kMsgChannelFailure).u32(peerId);
    if (Error e = emitMsg(w.bytes(), true)) return e;
  }
  return {};
}

Error ChannelCore::grant(uint32_t n) {
  ourWindow_ += n;
  Writer w;
  w.u8(kMsgChannelWindowAdjust).u32(peerId).u32(n);
  return conn->t->queueMessage(w.bytes(), {});
}

void ChannelCore::decide() {
  if (decided_) return;
  decided_ = true;
  std::function<void()> fn;
  {
    std::lock_guard lk(mu);
    done = true;
    fn = std::move(onCloseFn);
    onCloseFn = nullptr;
    // Input that came before the peer's CLOSE stays for the reader (our own
    // close() dropped it already): a command reading its input to the end
    // must not take a cut-off input for a whole one. Queued requests hold no
    // channel reference, so dropping them sends nothing.
    requests.clear();
    requestBytes = 0;
    cv.notify_all();
  }
  // A write waiting for room in the mailbox gives up too: the peer's CLOSE
  // may come while its output (and so the mailbox) is blocked.
  if (!closingFlag.exchange(true)) conn->wakePosters();
  replies_.clear();
  // On the loop, before anything the peer sends after it is dispatched.
  if (fn) fn();
  conn->busyDown();
}

Error ChannelCore::writeClose() {
  closeSent_ = true;
  Writer w;
  w.u8(kMsgChannelClose).u32(peerId);
  Error e = conn->t->queueMessage(w.bytes(), {});
  // The id may serve again once our CLOSE is on its way and the peer's came.
  maybeRelease();
  return e;
}

void ChannelCore::maybeRelease() {
  if (released_ || !closeSent_ || in != InHalf::Closed) return;
  released_ = true;
  conn->release(id, this);
}

// --- the session's side ---

Error ChannelCore::post(ChanCmd cmd, uint64_t arg, ByteView bytes, const Context& ctx,
                        bool control) {
  return conn->post(uint8_t(cmd) + 1, id, serial, arg, bytes, ctx, control,
                    control ? nullptr : &closingFlag);
}

void ChannelCore::setOnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu);
    if (!done) {
      onCloseFn = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

bool ChannelCore::peerEof() const {
  std::lock_guard lk(mu);
  return in != InHalf::Open;
}

bool ChannelCore::peerClosed() const {
  std::lock_guard lk(mu);
  return in == InHalf::Closed;
}

void ChannelCore::refuseRequests() {
  std::deque<ChannelRequest> waiting;
  {
    std::lock_guard lk(mu);
    refusing = true;
    waiting.swap(requests);
    requestBytes = 0;
  }
  for (const ChannelRequest& r : waiting)
    if (r.wantReply_) (void)reply(r.seq_, false);
}

Result<ChannelRequest> ChannelCore::nextRequest(const Context& ctx) {
  std::unique_lock lk(mu);
  if (!waitPort(lk, ctx,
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
  size_t n = 0;
  // With nothing buffered (and no other reader lending), the loop fills buf
  // itself; it is taken back under the lock before read returns, whatever
  // ends the wait, so the loop never writes to it afterwards.
  bool lend = inPos == inBuf.size() && !lent && in == InHalf::Open && sendingLocked();
  if (lend) {
    lent = buf.data();
    lentCap = buf.size();
    lentLen = 0;
    // Taken back on every way out, a failed allocation in the wait's
    // included: buf may be gone once read has returned.
    struct TakeBack {
      ChannelCore& c;
      std::unique_lock<std::mutex>& lk;
      size_t& n;
      ~TakeBack() {
        if (!lk.owns_lock()) lk.lock();
        n = c.lentLen;
        c.lent = nullptr;
        c.lentCap = c.lentLen = 0;
      }
    };
    bool ok;
    {
      TakeBack back{*this, lk, n};
      ok = waitPort(lk, ctx, [&] { return lentLen > 0 || in != InHalf::Open || !sendingLocked(); });
    }
    // Bytes already in buf are the caller's, even when ctx ended meanwhile.
    if (!ok && n == 0) return fail(ctx.err());
  } else {
    if (!waitPort(lk, ctx,
                  [&] { return inPos < inBuf.size() || in != InHalf::Open || !sendingLocked(); }))
      return fail(ctx.err());
    n = std::min(buf.size(), inBuf.size() - inPos);
    if (n > 0) std::memcpy(buf.data(), inBuf.data() + inPos, n);  // inBuf may have no storage
    inPos += n;
  }
  if (n == 0) {
    // Only an EOF says the input is whole: a peer that closed without one
    // gave up on it, and a command must not commit what it got as all.
    if (eofSeen) return 0;
    return fail(errChannelClosed());
  }
  consumed += uint32_t(n);
  // Grant the window back in large steps, not per read.
  if (consumed < window / 2 || in != InHalf::Open || !sendingLocked()) return n;
  uint32_t g = consumed;
  consumed = 0;
  lk.unlock();
  // The bytes are the caller's now; a failed grant ends the connection.
  (void)post(ChanCmd::Grant, g, {}, conn->ctx, true);
  return n;
}

Error ChannelCore::writeData(uint32_t ext, ByteView data, const Context& ctx) {
  if (data.empty()) return {};
  std::unique_lock lk(mu);
  while (!data.empty()) {
    // Posting ahead of the window is bounded: beyond, wait for the peer.
    if (!waitPort(lk, ctx, [&] {
          return (!sendTurn && posted < credit + kWriteRunBytes) || !sendingLocked();
        }))
      return ctx.err();
    if (!sendingLocked() || eofPosted) return errChannelClosed();
    size_t n = std::min(data.size(), kWriteRunBytes);
    if (Error e = postInTurn(lk, ChanCmd::Data, ext, data.first(n), ctx)) return e;
    posted += n;
    data = data.subspan(n);
  }
  // Returns once the peer's window took all of it, as a socket's send
  // returns once the kernel has the bytes; a window kept shut is the loop's
  // stall timer's business.
  if (!waitPort(lk, ctx, [&] { return posted <= credit || !sendingLocked(); })) return ctx.err();
  return posted <= credit ? Error{} : errChannelClosed();
}

Error ChannelCore::sendRequest(std::string_view t, ByteView payload, const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (!sendingLocked()) return errChannelClosed();
  }
  Writer w;
  w.u8(kMsgChannelRequest).u32(peerId).string(t).boolean(false).raw(payload);
  return post(ChanCmd::Msg, 0, w.bytes(), ctx);
}

Error ChannelCore::postInTurn(std::unique_lock<std::mutex>& lk, ChanCmd cmd, uint64_t arg,
                              ByteView bytes, const Context& ctx) {
  sendTurn = true;
  lk.unlock();
  // Given back however post ends (it may fail to allocate), or the
  // channel's next write or EOF would wait for it until its time runs out.
  struct EndTurn {
    ChannelCore& c;
    std::unique_lock<std::mutex>& lk;
    ~EndTurn() {
      if (!lk.owns_lock()) lk.lock();
      c.sendTurn = false;
      if (c.waiters > 0) c.cv.notify_all();  // a write or the EOF may wait for the turn
    }
  } end{*this, lk};
  return post(cmd, arg, bytes, ctx);
}

Error ChannelCore::closeWrite(const Context& ctx) {
  std::unique_lock lk(mu);
  // After a write already posting: its data goes first.
  if (!waitPort(lk, ctx, [&] { return !sendTurn || !sendingLocked(); })) return ctx.err();
  if (eofPosted && sendingLocked()) return {};
  if (eofPosted || !sendingLocked()) return errChannelClosed();
  Writer w;
  w.u8(kMsgChannelEof).u32(peerId);
  Error e = postInTurn(lk, ChanCmd::Msg, 0, w.bytes(), ctx);
  // Not posted (its time ran out while the mailbox was full): a later call
  // tries again rather than take it for sent.
  if (!e) eofPosted = true;
  return e;
}

void ChannelCore::close() {
  {
    std::lock_guard lk(mu);
    if (closing) return;
    closing = true;
    closingFlag = true;
    // What was queued for a reader that will not come goes at once.
    inBuf = Bytes();
    inPos = 0;
    requests.clear();
    requestBytes = 0;
    cv.notify_all();
  }
  // The loop decides the close, runs the callback and writes our CLOSE
  // after everything posted before.
  (void)post(ChanCmd::Close, 0, {}, conn->ctx, true);
  conn->wakePosters();
}

Error ChannelCore::reply(uint64_t seq, bool ok) {
  {
    std::lock_guard lk(mu);
    if (!sendingLocked()) return {};  // nobody to answer any more
  }
  return post(ChanCmd::Reply, seq << 1 | uint64_t(ok), {}, conn->ctx, true);
}

}  // namespace detail
}  // namespace orv::ssh
