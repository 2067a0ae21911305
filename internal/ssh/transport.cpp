#include "internal/ssh/transport.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/ssh/cipher.h"
#include "internal/ssh/kex.h"
#include "internal/ssh/packet.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

const Error& errPeerDisconnected() {
  static const Error e = Error::make("peer disconnected");
  return e;
}

const Error& errPeerFault() {
  static const Error e = Error::make("ssh: protocol error");
  return e;
}

namespace {

constexpr size_t kMaxVersionLine = 255;  // with CR LF
constexpr uint64_t kDefaultRekeyBytes = uint64_t(1) << 30;
constexpr uint64_t kRekeyPackets = uint64_t(1) << 31;
constexpr auto kDefaultRekeyInterval = std::chrono::hours(1);
// Messages sent while our own KEXINIT is out wait here for NEWKEYS.
constexpr size_t kMaxQueuedBytes = 4 << 20;
// A DISCONNECT is a courtesy: never wait long for it.
constexpr auto kDisconnectWait = std::chrono::seconds(1);
// Key exchanges before login: the first and one more.
constexpr int kMaxKexBeforeLogin = 2;
// Exchanges a logged-in client may start: a burst, then one a second.
constexpr int kKexBurst = 60;
constexpr double kKexRefillSeconds = 1.0;
// Message numbers of the connection layer start here (RFC 4250 section 4.1.2).
constexpr uint8_t kMsgFirstConnection = 80;
// The most the loop's wait for input asks to have queued before it ends
// for the rest of a packet.
constexpr size_t kLowWaterMax = 64 * 1024;
// Bulk input: a loop faster than its peer would wake for nearly every
// packet. Once kStreamRounds waits in a row each brought kStreamRound or
// more, and nothing but window grants went back, the wait asks for
// kStreamLowWater queued before it ends. The peer owes none of it, so such a
// wait ends after kStreamPause (real time) with whatever came, and asks for
// any byte again until the input proves itself a stream once more. An
// answer of ours (a request's reply, a key exchange) ends it at once: the
// peer may be waiting for it before it sends more.
constexpr size_t kStreamRound = 16 * 1024;
constexpr int kStreamRounds = 3;
constexpr size_t kStreamLowWater = 256 * 1024;
constexpr auto kStreamPause = std::chrono::milliseconds(1);

bool isKexMethodMsg(uint8_t t) { return t >= 30 && t <= 49; }

class TransportImpl final : public Transport {
 public:
  TransportImpl(std::unique_ptr<Stream> s, const TransportConfig& cfg)
      : stream_(std::move(s)),
        cfg_(cfg),
        in_(*stream_, cfg.maxPacket),
        out_(*stream_),
        remote_(stream_->remoteAddr()) {
    canHold_ = stream_->lowWaterHonoured();
    lists_[kKexAlgs] = cfg_.kex.empty() ? defaultKex() : cfg_.kex;
    lists_[kKexAlgs].emplace_back(kStrictKexServer);
    lists_[kHostKeyAlgs] = cfg_.hostKey.hostKeyAlgorithms();
    lists_[kCipherCS] = lists_[kCipherSC] = cfg_.ciphers.empty() ? defaultCiphers() : cfg_.ciphers;
    lists_[kMacCS] = lists_[kMacSC] = cfg_.macs.empty() ? defaultMacs() : cfg_.macs;
    lists_[kCompCS] = lists_[kCompSC] = {"none"};
    if (!cfg_.clock) cfg_.clock = sys::systemClock();
    lastKex_ = cfg_.clock->steady();
    rekeyBytes_ = cfg_.rekeyBytes ? cfg_.rekeyBytes : kDefaultRekeyBytes;
    rekeyInterval_ = cfg_.rekeyInterval.count() > 0
                         ? std::chrono::duration_cast<SteadyClock::duration>(cfg_.rekeyInterval)
                         : SteadyClock::duration(kDefaultRekeyInterval);
  }
  ~TransportImpl() override { close(); }

  Error handshake(const Context& ctx);

  Result<Bytes> readMessage(const Context& ctx) override;
  Result<ByteView> readView(const Context& ctx) override;
  Result<bool> waitInput(sys::Waker& w, Duration timeout, bool writable) override;
  Result<bool> waitOutput(sys::Waker& w, Duration timeout) override;
  Error queueMessage(ByteView head, ByteView body) override;
  Result<bool> flushOutput() override;
  size_t outputPending() const override { return out_.pending(); }
  bool holding() const override { return outKex_; }
  Error writeMessage(ByteView payload, const Context& ctx) override;
  Error writeMessages(std::span<const MessageParts> msgs, const Context& ctx) override;
  Error sendUnimplemented(const Context& ctx) override;
  void disconnect(uint32_t reason, std::string_view text) override;
  void close() override;

  const Bytes& sessionId() const override { return sessionId_; }
  const std::string& clientVersion() const override { return clientVersion_; }
  const Negotiated& negotiated() const override { return negotiated_; }
  std::string remoteAddr() const override { return remote_; }
  uint64_t kexCount() const override { return kexCount_.load(); }
  void loggedIn() override { loggedIn_.store(true); }

 private:
  Error readVersion(const Context& ctx);
  // The next packet; a fault of the peer ends the connection with the fitting DISCONNECT.
  Result<ByteView> readPacket(const Context& ctx);
  Error fatal(uint32_t reason, std::string text) {
    disconnect(reason, text);
    return errPeerFault().wrapAs(std::move(text));
  }
  Error peerDisconnect(ByteView payload);
  // The key exchange in steps, each on the reading thread: the client's
  // KEXINIT (limits, our KEXINIT, negotiation), every packet while it runs
  // (the client's init answered with reply and NEWKEYS, then the client's
  // NEWKEYS), the new output keys with ext-info, the new input keys.
  Error beginKex(ByteView clientKexInit, bool wasFirstPacket, const Context& ctx);
  // A packet during the exchange; a message for the layers above (a rekey
  // tolerates the connection layer's) or nullopt when the exchange took it.
  Result<std::optional<ByteView>> kexStep(ByteView p, const Context& ctx);
  Error answerInit(ByteView init, const Context& ctx);
  Error sendReplyAndNewKeys(ByteView reply, std::unique_ptr<PacketCipher> outCipher,
                            const Context& ctx);
  void takeNewKeys();

  // Sets the mark the stream's wait for input ends at: the rest of the
  // packet being read, or a stream's kStreamLowWater. True when that asks
  // for more than the peer is sure to send (the wait needs kStreamPause).
  bool lowWater();
  // A wait that brought input is over and its reads are done: is the input
  // a stream?
  void endRound();

  // Output side.
  Error startKex();
  bool rekeyDue() const;
  // Frames one message now, before whatever is held (the transport's own).
  Error frameNow(ByteView head, ByteView body = {});
  // One message of the layers above: framed, or held while our key exchange runs.
  Error queueOrHold(ByteView head, ByteView body);
  Error flushHeld();
  // Writes what is framed, waiting within ctx, unless a loop writes
  // (flushOutput); a failed write closes the transport.
  Error emit(const Context& ctx);

  std::unique_ptr<Stream> stream_;
  TransportConfig cfg_;
  std::array<std::vector<std::string>, kKexListCount> lists_;
  uint64_t rekeyBytes_;
  SteadyClock::duration rekeyInterval_;

  // Input side.
  PacketReader in_;
  uint32_t lastSeq_ = 0;
  bool strict_ = false;
  struct KexRun {
    KexInit client, server;
    Algorithms alg;
    std::unique_ptr<KexMethod> method;
    bool initial = false, strictInitial = false, skipGuess = false, extInfo = false;
    bool answered = false;  // reply and NEWKEYS sent; the client's NEWKEYS awaited
    std::unique_ptr<PacketCipher> inCipher;
  };
  std::optional<KexRun> kex_;
  // Client-started exchanges after login: a bucket of kKexBurst refilled by
  // one every kKexRefillSeconds.
  struct KexBudget {
    double tokens = kKexBurst;
    SteadyClock::time_point last{};
    bool take(SteadyClock::time_point now);
  } kexBudget_;
  int kexStarted_ = 0;
  std::atomic<bool> loggedIn_{false};
  bool loop_ = false;      // a loop waits in waitInput: nothing here waits for the network
  bool readFirst_ = true;  // waitInput reads before it waits
  size_t lowWater_ = 1;    // what the stream's wait was last asked to wait for
  // Coalescing of bulk input (kStreamLowWater).
  bool canHold_ = false;    // the stream's waits honour a mark
  bool streaming_ = false;  // the input is a stream: waits ask for kStreamLowWater
  int bigRounds_ = 0;       // rounds in a row that brought kStreamRound or more
  bool roundOpen_ = false;  // a wait brought input; its reads are not counted yet
  uint64_t roundFrom_ = 0;  // in_.received() when that wait ended
  bool answered_ = false;   // output other than window grants since the last wait
  std::optional<SteadyClock::time_point> pauseAt_;  // a raised wait ends then at the latest
  bool firstKexDone_ = false;

  // Output side.
  PacketWriter out_;
  bool outKex_ = false;      // our KEXINIT is out, our NEWKEYS not yet
  bool inRekeyDue_ = false;  // the input side reached its limits
  std::optional<KexInit> ourKexInit_;
  SteadyClock::time_point lastKex_;
  std::deque<Bytes> queue_;
  size_t queuedBytes_ = 0;
  std::atomic<bool> closed_{false};

  Bytes sessionId_;
  std::string clientVersion_;
  Negotiated negotiated_;
  std::string remote_;
  std::atomic<uint64_t> kexCount_{0};
};

Error TransportImpl::readVersion(const Context& ctx) {
  std::string line;
  for (;;) {
    uint8_t c;
    // One byte at a time: the client's first packet may follow in the same segment.
    auto n = stream_->read(std::span<uint8_t>(&c, 1), ctx);
    if (!n) return n.error().wrap("reading version");
    if (*n == 0) return Error::make("connection closed before the version line");
    if (c == '\n') break;
    if (c == 0) return Error::make("NUL byte in version line");
    line.push_back(char(c));
    if (line.size() + 1 > kMaxVersionLine) return Error::make("version line too long");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
    return Error::make("not an SSH-2 version line: " + quote(line.substr(0, 64)));
  for (char ch : line)
    if (uint8_t(ch) < 0x20 || uint8_t(ch) > 0x7e)
      return Error::make("control character in version line");
  clientVersion_ = std::move(line);
  return {};
}

Error TransportImpl::handshake(const Context& ctx) {
  cryptoInit();
  if (lists_[kHostKeyAlgs].empty()) return Error::make("no host key");
  for (const auto& k : lists_[kKexAlgs])
    if (k != kStrictKexServer && !makeKexMethod(k))
      return Error::make("unknown key exchange " + quote(k));
  for (const auto& c : lists_[kCipherCS])
    if (!findCipher(c)) return Error::make("unknown cipher " + quote(c));
  for (const auto& m : lists_[kMacCS])
    if (!findMac(m)) return Error::make("unknown MAC " + quote(m));

  std::string v = cfg_.serverVersion + "\r\n";
  if (Error e = stream_->writeAll(asBytes(v), ctx)) return e.wrap("sending version");
  if (Error e = readVersion(ctx)) return e;
  if (Error e = startKex()) return e;
  if (Error e = emit(ctx)) return e;
  for (;;) {
    uint32_t seq = in_.seq();
    auto p = readPacket(ctx);
    if (!p) return p.error();
    uint8_t t = (*p)[0];
    if (t == kMsgDisconnect) return peerDisconnect(*p);
    if (kex_) {
      auto m = kexStep(*p, ctx);
      if (!m) return m.error();
      if (!kex_) return {};  // the first exchange is complete
      continue;
    }
    if (t == kMsgKexInit) {
      if (Error e = beginKex(*p, seq == 0, ctx)) return e;
      continue;
    }
    // Before the first KEXINIT only these may come; strict kex refuses even them later.
    if (t == kMsgIgnore || t == kMsgDebug) continue;
    return fatal(kDisconnectProtocolError, strf("message %u before key exchange", t));
  }
}

Result<ByteView> TransportImpl::readPacket(const Context& ctx) {
  auto p = in_.readView(ctx);
  if (p) return p;
  const Error& e = p.error();
  if (e.is(errBadMac())) return fail(fatal(kDisconnectMacError, e.text()));
  if (e.is(errPacketFormat())) return fail(fatal(kDisconnectProtocolError, e.text()));
  // Transport faults (end of stream, deadline, closed here): nothing to tell the peer.
  close();
  return fail(e);
}

Error TransportImpl::peerDisconnect(ByteView payload) {
  Reader r(payload.subspan(1));
  uint32_t reason = 0;
  std::string text;
  (void)(r.u32(reason) && r.text(text));
  close();
  // The text goes into logs: a bounded part of it.
  constexpr size_t kMaxShown = 200;
  std::string shown = quote(std::string_view(text).substr(0, kMaxShown));
  if (text.size() > kMaxShown) shown += strf("... (%zu bytes)", text.size());
  return errPeerDisconnected().wrapAs(
      strf("peer disconnected: %s (reason %u)", shown.c_str(), reason));
}

bool TransportImpl::KexBudget::take(SteadyClock::time_point now) {
  if (last != SteadyClock::time_point{}) {
    double refill = std::chrono::duration<double>(now - last).count() / kKexRefillSeconds;
    tokens = std::min(double(kKexBurst), tokens + refill);
  }
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

Error TransportImpl::beginKex(ByteView clientKexInit, bool wasFirstPacket, const Context& ctx) {
  auto ci = parseKexInit(clientKexInit);
  if (!ci) return fatal(kDisconnectProtocolError, ci.error().text());
  KexRun k;
  k.initial = !firstKexDone_;
  if (k.initial) {
    strict_ = ci->has(kKexAlgs, kStrictKexClient);
    if (strict_ && !wasFirstPacket)
      return fatal(kDisconnectProtocolError,
                   "strict key exchange: KEXINIT was not the first packet");
  } else if (!loggedIn_.load()) {
    // A handshake needs the first exchange and perhaps one more.
    if (kexStarted_ >= kMaxKexBeforeLogin)
      return fatal(kDisconnectProtocolError, "too many key exchanges before login");
  } else if (!outKex_ && !kexBudget_.take(cfg_.clock->steady())) {
    // Started by the client: each one costs us far more than it costs the client.
    return fatal(kDisconnectProtocolError, "key exchanges started too often");
  }
  ++kexStarted_;
  if (!outKex_) {
    if (Error e = startKex()) return e;
    if (Error e = emit(ctx)) return e;
  }
  k.server = *ourKexInit_;
  auto alg = negotiate(*ci, k.server);
  if (!alg) return fatal(kDisconnectKeyExchangeFailed, alg.error().text());
  k.method = makeKexMethod(alg->kex);
  if (!k.method) return fatal(kDisconnectKeyExchangeFailed, "key exchange " + quote(alg->kex));
  k.alg = std::move(*alg);
  k.strictInitial = k.initial && strict_;
  k.skipGuess = ci->firstKexFollows && !guessRight(*ci, k.server);
  k.extInfo = k.initial && ci->has(kKexAlgs, kExtInfoClient);
  k.client = std::move(*ci);
  kex_ = std::move(k);
  return {};
}

Result<std::optional<ByteView>> TransportImpl::kexStep(ByteView p, const Context& ctx) {
  KexRun& k = *kex_;
  uint8_t t = p[0];
  if (t == kMsgIgnore || t == kMsgDebug || t == kMsgUnimplemented) {
    if (k.strictInitial)
      return fail(
          fatal(kDisconnectProtocolError, strf("unexpected message %u during key exchange", t)));
    return std::nullopt;
  }
  if (!k.answered) {
    if (k.skipGuess && isKexMethodMsg(t)) {
      // The client guessed another method: its first packet is void.
      k.skipGuess = false;
      return std::nullopt;
    }
    if (t == kMsgKexEcdhInit) {
      if (Error e = answerInit(p, ctx)) return fail(e);
      return std::nullopt;
    }
  } else if (t == kMsgNewKeys) {
    takeNewKeys();
    return std::nullopt;
  }
  // Some clients go on with their sessions during a rekey; what they send is
  // read under the keys in force. Never during the first exchange.
  if (!k.initial && t >= kMsgFirstConnection) return std::optional<ByteView>(p);
  return fail(fatal(kDisconnectProtocolError,
                    k.answered ? strf("unexpected message %u before NEWKEYS", t)
                               : strf("unexpected message %u during key exchange", t)));
}

Error TransportImpl::answerInit(ByteView init, const Context& ctx) {
  KexRun& k = *kex_;
  Reader r(init.subspan(1));
  auto reply = k.method->respond(r);
  if (!reply)
    return fatal(reply.error().is(errKexInitFormat()) ? kDisconnectProtocolError
                                                      : kDisconnectKeyExchangeFailed,
                 reply.error().text());
  if (!r.finish()) return fatal(kDisconnectProtocolError, "trailing bytes in key exchange init");

  int md = k.method->hashAlgo();
  const Bytes& ks = cfg_.hostKey.publicKey().blob();
  Bytes h = exchangeHash(md, clientVersion_, cfg_.serverVersion, k.client.payload, k.server.payload,
                         ks, reply->clientValue, reply->serverValue, reply->secret.view());
  if (k.initial) sessionId_ = h;
  auto sig = cfg_.hostKey.sign(k.alg.hostKey, h);
  if (!sig)
    return fatal(kDisconnectKeyExchangeFailed, sig.error().wrap("host key signature").text());

  // Keys: client to server IV 'A', key 'C', MAC 'E'; server to client 'B', 'D', 'F'.
  auto keysFor = [&](const std::string& cipher, const std::string& mac, char iv, char key,
                     char mk) -> Result<std::unique_ptr<PacketCipher>> {
    const CipherInfo* c = findCipher(cipher);
    const MacInfo* m = c->aead ? nullptr : findMac(mac);
    SecretBytes ivb = deriveKey(md, reply->secret.view(), h, iv, sessionId_, c->ivLen);
    SecretBytes kb = deriveKey(md, reply->secret.view(), h, key, sessionId_, c->keyLen);
    SecretBytes mb = deriveKey(md, reply->secret.view(), h, mk, sessionId_, m ? m->keyLen : 0);
    return makeCipher(cipher, mac, kb.view(), ivb.view(), mb.view());
  };
  auto inCipher = keysFor(k.alg.cipherIn, k.alg.macIn, 'A', 'C', 'E');
  if (!inCipher) return fatal(kDisconnectKeyExchangeFailed, inCipher.error().text());
  auto outCipher = keysFor(k.alg.cipherOut, k.alg.macOut, 'B', 'D', 'F');
  if (!outCipher) return fatal(kDisconnectKeyExchangeFailed, outCipher.error().text());
  k.inCipher = std::move(*inCipher);
  k.answered = true;

  Writer w;
  w.u8(kMsgKexEcdhReply).string(ks).raw(reply->serverValue).string(*sig);
  return sendReplyAndNewKeys(w.bytes(), std::move(*outCipher), ctx);
}

Error TransportImpl::sendReplyAndNewKeys(ByteView reply, std::unique_ptr<PacketCipher> outCipher,
                                         const Context& ctx) {
  // The reply, NEWKEYS and EXT_INFO leave in one write.
  Error e = frameNow(reply);
  if (!e) e = frameNow(Bytes{kMsgNewKeys});
  if (e) {
    close();
    return e;
  }
  out_.setCipher(std::move(outCipher));
  if (strict_) out_.resetSeq();
  out_.resetCounters();
  inRekeyDue_ = false;  // this exchange renews the input keys too
  if (kex_->extInfo) {
    Writer x;
    x.u8(kMsgExtInfo)
        .u32(1)
        .string("server-sig-algs")
        .string(joinNames(acceptedSignatureAlgorithms()));
    e = frameNow(x.bytes());
  }
  outKex_ = false;
  ourKexInit_.reset();
  lastKex_ = cfg_.clock->steady();
  if (!e) e = flushHeld();
  if (!e) e = emit(ctx);
  if (e) close();
  return e;
}

void TransportImpl::takeNewKeys() {
  KexRun& k = *kex_;
  in_.setCipher(std::move(k.inCipher));
  if (strict_) in_.resetSeq();
  in_.resetCounters();
  inRekeyDue_ = false;
  if (k.initial) {
    negotiated_.strictKex = strict_;
    negotiated_.extInfo = k.extInfo;
  }
  negotiated_.kex = k.alg.kex;
  negotiated_.hostKey = k.alg.hostKey;
  negotiated_.cipherIn = k.alg.cipherIn;
  negotiated_.cipherOut = k.alg.cipherOut;
  negotiated_.macIn = k.alg.macIn;
  negotiated_.macOut = k.alg.macOut;
  firstKexDone_ = true;
  kexCount_.fetch_add(1);
  kex_.reset();
}

Error TransportImpl::startKex() {
  KexInit k = makeKexInit(lists_);
  if (Error e = frameNow(k.payload)) return e;
  ourKexInit_ = std::move(k);
  outKex_ = true;
  return {};
}

bool TransportImpl::rekeyDue() const {
  return inRekeyDue_ || out_.bytes() >= rekeyBytes_ || out_.packets() >= kRekeyPackets ||
         cfg_.clock->steady() - lastKex_ >= rekeyInterval_;
}

Error TransportImpl::frameNow(ByteView head, ByteView body) {
  if (closed_.load()) return sys::errSocketClosed();
  answered_ = true;  // the transport's own messages: a key exchange, a reply
  return out_.frame(head, body);
}

Error TransportImpl::queueOrHold(ByteView head, ByteView body) {
  if (closed_.load()) return sys::errSocketClosed();
  if (head.empty()) return Error::make("empty message");
  if (head[0] != kMsgChannelWindowAdjust) answered_ = true;
  if (!outKex_ && firstKexDone_ && rekeyDue())
    if (Error e = startKex()) return e;
  if (outKex_) {
    // After our KEXINIT only the exchange's own messages go out until NEWKEYS.
    if (queuedBytes_ + head.size() + body.size() > kMaxQueuedBytes)
      return Error::make("too much output queued during key exchange");
    Bytes& q = queue_.emplace_back(head.begin(), head.end());
    q.insert(q.end(), body.begin(), body.end());
    queuedBytes_ += q.size();
    return {};
  }
  return out_.frame(head, body);
}

Error TransportImpl::flushHeld() {
  while (!queue_.empty()) {
    if (Error e = frameNow(queue_.front())) return e;
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  return {};
}

Error TransportImpl::emit(const Context& ctx) {
  if (loop_) return {};
  if (closed_.load()) return sys::errSocketClosed();
  Error e = out_.flush(ctx);
  // Part of a packet may be out: nothing after it would make sense.
  if (e) close();
  return e;
}

Error TransportImpl::queueMessage(ByteView head, ByteView body) {
  Error e = queueOrHold(head, body);
  if (e) close();
  return e;
}

Result<bool> TransportImpl::flushOutput() {
  if (closed_.load()) return fail(sys::errSocketClosed());
  auto r = out_.tryFlush();
  if (!r) close();
  return r;
}

Result<bool> TransportImpl::waitInput(sys::Waker& w, Duration timeout, bool writable) {
  loop_ = true;
  for (bool waited = false;;) {
    // A fault, the end or the socket closed here: readMessage reports it.
    if (closed_.load() || in_.whole()) return true;
    // After a read that emptied the socket the next call is the wait (it
    // costs what a read finding nothing costs, and also sleeps); after one
    // that filled its room, a read.
    if (readFirst_ && in_.fill()) {
      readFirst_ = !in_.drained();
      continue;
    }
    if (waited) return false;
    if (roundOpen_) endRound();
    if (answered_) {
      answered_ = false;
      streaming_ = false;
      bigRounds_ = 0;
    }
    Duration t = timeout;
    bool held = lowWater();
    if (held) {
      auto now = SteadyClock::now();
      if (!pauseAt_) pauseAt_ = now + kStreamPause;
      t = std::min<Duration>(t, std::max<Duration>(*pauseAt_ - now, Duration::zero()));
    }
    auto r = stream_->waitFor(true, writable, &w, t);
    if (!r) return fail(r.error());
    if (!r->readable) {
      // The loop's own timeout, its waker, room to write: back to the loop.
      if (!held || r->woken || r->writable || SteadyClock::now() < *pauseAt_) return false;
      // The stream paused short of the mark: what came is read now.
      streaming_ = false;
      bigRounds_ = 0;
    }
    pauseAt_.reset();
    roundFrom_ = in_.received();
    roundOpen_ = waited = readFirst_ = true;
  }
}

void TransportImpl::endRound() {
  roundOpen_ = false;
  if (in_.received() - roundFrom_ < kStreamRound) {
    streaming_ = false;
    bigRounds_ = 0;
  } else if (++bigRounds_ >= kStreamRounds) {
    bigRounds_ = kStreamRounds;
    streaming_ = canHold_;
  }
}

Result<bool> TransportImpl::waitOutput(sys::Waker& w, Duration timeout) {
  loop_ = true;
  if (closed_.load()) return true;
  auto r = stream_->waitFor(false, true, &w, timeout);
  if (!r) return fail(r.error());
  return false;
}

bool TransportImpl::lowWater() {
  // Inside a packet, the wait ends only once the rest of it is there (up to
  // a cap), not for every segment; between packets, for any byte. Never
  // more than the packet being read, so a wait cannot outlast its data;
  // only a stream's mark may (see kStreamLowWater).
  size_t missing = in_.missing();
  size_t want = in_.headDone() ? std::min(missing, kLowWaterMax) : 1;
  bool held = false;
  if (streaming_ && missing < kStreamLowWater) {
    want = kStreamLowWater;
    held = true;
  } else if (lowWater_ <= missing && lowWater_ * 2 >= want) {
    // A lower mark that still covers half of it serves as well as a new call.
    return false;
  }
  if (want != lowWater_) {
    stream_->readLowWater(want);
    lowWater_ = want;
  }
  return held;
}

Result<Bytes> TransportImpl::readMessage(const Context& ctx) {
  auto v = readView(ctx);
  if (!v) return fail(v.error());
  return Bytes(v->begin(), v->end());
}

Result<ByteView> TransportImpl::readView(const Context& ctx) {
  for (;;) {
    if (closed_.load()) return fail(sys::errSocketClosed());
    // The connection's loop never waits here for input (waitInput does).
    if (loop_ && !in_.whole()) return ByteView{};
    if (!kex_ && (in_.bytes() >= rekeyBytes_ || in_.packets() >= kRekeyPackets)) inRekeyDue_ = true;
    if (!kex_ && !outKex_ && firstKexDone_ && rekeyDue()) {
      if (Error e = startKex()) {
        close();
        return fail(e);
      }
      if (Error e = emit(ctx)) return fail(e);
    }
    uint32_t seq = in_.seq();
    auto p = readPacket(ctx);
    if (!p) return p;
    uint8_t t = (*p)[0];
    if (t == kMsgDisconnect) return fail(peerDisconnect(*p));
    if (kex_) {
      auto m = kexStep(*p, ctx);
      if (!m) return fail(m.error());
      if (!*m) continue;
      lastSeq_ = seq;
      return **m;
    }
    switch (t) {
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
      case kMsgExtInfo:  // we announce no ext-info-s; nothing to learn from it
        continue;
      case kMsgKexInit:
        if (Error e = beginKex(*p, false, ctx)) return fail(e);
        continue;
      default:
        break;
    }
    lastSeq_ = seq;
    if (t == kMsgNewKeys || isKexMethodMsg(t)) {
      // Key exchange messages outside a key exchange.
      if (Error e = sendUnimplemented(ctx)) return fail(e);
      continue;
    }
    return p;
  }
}

Error TransportImpl::writeMessage(ByteView payload, const Context& ctx) {
  MessageParts m{payload, {}};
  return writeMessages(std::span<const MessageParts>(&m, 1), ctx);
}

Error TransportImpl::writeMessages(std::span<const MessageParts> msgs, const Context& ctx) {
  for (const MessageParts& m : msgs)
    if (m.head.empty()) return Error::make("empty message");
  for (const MessageParts& m : msgs)
    if (Error e = queueOrHold(m.head, m.body)) return e;
  return emit(ctx);
}

Error TransportImpl::sendUnimplemented(const Context& ctx) {
  // Allowed during a key exchange, so it is never held.
  Writer w;
  w.u8(kMsgUnimplemented).u32(lastSeq_);
  if (Error e = frameNow(w.bytes())) return e;
  return emit(ctx);
}

void TransportImpl::disconnect(uint32_t reason, std::string_view text) {
  if (!closed_.load()) {
    // After what is framed already; a peer that does not read must not hold
    // us up for long.
    Writer w;
    w.u8(kMsgDisconnect).u32(reason).string(text).string("");
    if (!out_.frame(w.bytes(), {}))
      (void)out_.flush(Context::background().withTimeout(kDisconnectWait));
  }
  close();
}

void TransportImpl::close() {
  closed_.store(true);
  stream_->shutdown();
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::serverHandshake(sys::Socket sock,
                                                              const TransportConfig& cfg,
                                                              const Context& ctx) {
  return serverHandshake(socketStream(std::move(sock)), cfg, ctx);
}

Result<std::unique_ptr<Transport>> Transport::serverHandshake(std::unique_ptr<Stream> stream,
                                                              const TransportConfig& cfg,
                                                              const Context& ctx) {
  auto t = std::make_unique<TransportImpl>(std::move(stream), cfg);
  if (Error e = t->handshake(ctx)) {
    t->close();
    return fail(e.wrap("ssh handshake"));
  }
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace orv::ssh
