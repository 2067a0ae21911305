// The commands a node runs with exec on a session: info, collect, keys and
// update. Each is a unit of its own (info.cpp, collect.cpp, keyscmd.cpp,
// updatecmd.cpp) that is handed the session's values as one SessionCtx,
// reads the server's shared state through the server, and owns what only it
// needs (the collect slot, the update lock).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/orvagent/server/collectslot.h"
#include "internal/orvagent/server/command.h"
#include "internal/orvagent/server/info.h"
#include "internal/orvproto/report.h"
#include "internal/ssh/server.h"

namespace orv::agent {

class ServerImpl;

// One session's values, named once.
struct SessionCtx {
  const Context& tok;         // ends with the channel, the connection and Close
  ssh::Channel& ch;           // the session's channel
  const std::string& remote;  // the node's "host:port"
  const std::string& fp;      // the login key's fingerprint
  // Re-checks the login key; false once it is withdrawn (the connection is
  // then closed).
  const std::function<bool()>& stillAllowed;
};

// `info [latest]`: the host's facts; a version given is noted as the latest.
class InfoCommand {
 public:
  explicit InfoCommand(ServerImpl& srv) : srv_(srv) {}
  void exec(const SessionCtx& s, const std::vector<std::string>& args);
  Info info();

 private:
  ServerImpl& srv_;
};

// `collect [section...]`: one report, one collect at a time.
class CollectCommand {
 public:
  explicit CollectCommand(ServerImpl& srv) : srv_(srv) {}
  void exec(const SessionCtx& s, const std::vector<std::string>& sections);
  // The only error is "busy: another collect is still running".
  Result<proto::Report> collect(const Context& ctx, const std::vector<std::string>& sections);

 private:
  ServerImpl& srv_;
  CollectSlot slot_;
};

// `keys`: the node's key list replaces the keys file, restricted to the
// node's own from= patterns.
class KeysCommand {
 public:
  explicit KeysCommand(ServerImpl& srv) : srv_(srv) {}
  void exec(const SessionCtx& s);

 private:
  ServerImpl& srv_;
};

// `update`: a signed program file, checked, tested and installed, then the
// restart; one update at a time.
class UpdateCommand {
 public:
  explicit UpdateCommand(ServerImpl& srv) : srv_(srv) {}
  void exec(const SessionCtx& s);

 private:
  ServerImpl& srv_;
  std::mutex mu_;
};

// The commands of one server and the dispatch of a parsed exec to them.
struct ExecCommands {
  explicit ExecCommands(ServerImpl& srv) : info(srv), collect(srv), keys(srv), update(srv) {}
  void run(const SessionCtx& s, const ParsedCommand& pc);

  InfoCommand info;
  CollectCommand collect;
  KeysCommand keys;
  UpdateCommand update;
};

}  // namespace orv::agent
