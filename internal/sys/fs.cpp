#include "internal/sys/fs.h"

#include "internal/sys/pathos.h"

namespace orv::sys {

const Error& errNotExist() {
  static const Error e = Error::make("file does not exist");
  return e;
}

bool isNotExist(const Error& e) { return e && e.is(errNotExist()); }

const Error& errNotPlainFile() {
  static const Error e = Error::make("not a plain file");
  return e;
}

Result<Bytes> readPlainFile(const std::string& path, size_t maxBytes) {
  auto f = PlainFile::open(path);
  if (!f) return fail(f.error());
  return f->readAll(maxBytes);
}

const Error& errFileTooLarge() {
  static const Error e = Error::make("file too large");
  return e;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  bool aSep = isSep(a.back()), bSep = isSep(b.front());
  if (aSep && bSep) return a + b.substr(1);
  if (aSep || bSep) return a + b;
  return a + pathSeparator() + b;
}

// Like Go's filepath.Dir without the lexical cleaning: everything before the
// last separator, trailing separators dropped, the root kept.
std::string dirName(const std::string& path) {
  size_t vol = volumeLen(path);
  size_t i = path.size();
  while (i > vol && !isSep(path[i - 1])) --i;
  if (i == vol) return vol ? path.substr(0, vol) + "." : ".";
  size_t end = i;  // path[end-1] is a separator
  while (end > vol + 1 && isSep(path[end - 2])) --end;
  std::string d = path.substr(0, end);
  // Drop the separator unless it is the root.
  if (d.size() > vol + 1) d.pop_back();
  return d;
}

std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (!p.empty() && isSep(p.back())) p.pop_back();
  if (p.empty()) return std::string(1, pathSeparator());
  size_t vol = volumeLen(p);
  p = p.substr(vol);
  if (p.empty()) return std::string(1, pathSeparator());
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  return p.substr(i);
}

namespace detail {

namespace {
AtomicWriteHook& hookSlot() {
  static AtomicWriteHook h;
  return h;
}
}  // namespace

void setAtomicWriteHook(AtomicWriteHook hook) { hookSlot() = std::move(hook); }

Error atomicStepHook(AtomicStep step, const std::string& tmpPath) {
  auto& h = hookSlot();
  return h ? h(step, tmpPath) : Error();
}

}  // namespace detail

}  // namespace orv::sys
