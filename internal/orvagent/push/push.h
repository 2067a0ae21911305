// Push connections: the agent dials a node, introduces itself with one hello
// line, waits until the node asks for a session and then serves SSH over the
// dialled socket. The loop per target lives on the server (Server::Push);
// this header holds its pieces that need no server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orv::agent {

// How one attempt ended; it decides the next retry delay.
enum class PushOutcome {
  NotAccepted,  // no connection, no "W", a wrong byte or a failed SSH login
  Accepted,     // "W" came, the wait for "S" ended first
  Session,      // "S", handshake and login: an SSH connection that has ended
};

inline constexpr auto kPushDialTimeout = std::chrono::seconds(10);
inline constexpr int kPushTcpKeepAliveSeconds = 30;
inline constexpr auto kPushHelloTimeout = std::chrono::seconds(10);
inline constexpr auto kPushStartTimeout = std::chrono::seconds(900);
inline constexpr auto kPushKeepaliveEvery = std::chrono::seconds(30);
inline constexpr auto kPushKeepaliveWaitMax = std::chrono::seconds(15);

// The fixed times of push connections and the source of the retry spread.
// Only tests change them; zero (or empty) means the value above.
// The waits of one push attempt, in order.
enum class PushStep {
  Dial,       // the connection to the node
  FirstByte,  // the node's "W" after the hello
  Start,      // the node's "S" after its "W"
  Handshake,  // the SSH handshake
};

struct PushTuning {
  Duration dialTimeout{};
  Duration helloTimeout{};           // sending the hello and the node's first byte
  Duration startTimeout{};           // the node's "S" after its "W"
  Duration keepaliveEvery{};         // the reply wait is this, at most 15 s
  std::function<uint64_t()> random;  // 64 random bits; empty: the system's source
  // Test seam: told each step an attempt reaches, just before it waits there.
  std::function<void(PushStep)> reached;
};

// "orvik-agent: invalid push target"
const Error& errInvalidPushTarget();

// The hello line: "ORVPUSH1 <token> <host key fingerprint>\n".
std::string pushHelloLine(std::string_view token, std::string_view fingerprint);

// d times (0.8 + 0.4 u), u in [0, 1) from the top 53 of the 64 bits.
Duration jitter(Duration d, uint64_t bits);
// The same with bits from the system's random source.
Duration jitter(Duration d);

}  // namespace orv::agent
