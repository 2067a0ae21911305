/*
 * Runs the update code on real files in temporary directories: installing a received file, the
 * trial of a new version across starts, rolling back, and the start test. Files supplies a program
 * file and helpers, and UpdateTrial adds an installed version with its marker. Failures are
 * injected through the update hook, which is one per process, so two Faults objects must not be
 * alive together. A restart is played by calling UpdateStart again with the version that would be
 * running.
 */
#include "internal/orvagent/update/update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "internal/base/crypto.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

namespace orv::agent {
namespace {

namespace stdfs = std::filesystem;
using detail::UpdateStep;

// Two lowercase digits per byte, leading zero included, because applyUpdate compares the digest
// with the header's as text.
std::string hex(ByteView b) {
  std::string s;
  for (uint8_t c : b) s += strf("%02x", c);
  return s;
}

// Feeds data to a BufReader and then either ends (a read of 0 bytes) or, with failWith set, fails.
// The error comes only after the last byte of data was handed out, so a test decides how much
// arrives before the break. The position sits behind a shared_ptr, so copies of the function go on
// from the same place.
BufReader::ReadFn source(std::string data, std::string failWith = "") {
  auto st = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [st, failWith](std::span<uint8_t> out) -> Result<size_t> {
    if (st->second == st->first.size() && !failWith.empty()) return fail(failWith);
    size_t n = std::min(out.size(), st->first.size() - st->second);
    std::memcpy(out.data(), st->first.data() + st->second, n);
    st->second += n;
    return n;
  };
}

// Size and digest are taken from body, so the header fits as long as the test sends that same
// text; changing the input afterwards makes a mismatch.
proto::UpdateHeader headerFor(const std::string& body, const std::string& version = "0.1.14") {
  return proto::UpdateHeader{.Version = version,
                             .OS = "windows",
                             .Arch = "amd64",
                             .Size = int64_t(body.size()),
                             .SHA256 = hex(sha256(asBytes(body))),
                             .Signature = ""};
}

// Programmed failures of single steps, removed at the end of each test.
struct Faults {
  // Looked up at the time of each step, so entries can be added or cleared while the object lives.
  // The text becomes the step's error.
  std::map<UpdateStep, std::string> fail;
  // The hook keeps a pointer to this object, which therefore must stay where it was built.
  Faults() {
    detail::setUpdateHook([this](UpdateStep s, const std::string&) -> Error {
      auto it = fail.find(s);
      return it == fail.end() ? Error() : Error::make(it->second);
    });
  }
  // Without this, the next step of any later update would look into a destroyed map.
  ~Faults() { detail::setUpdateHook({}); }
};

// A program file "orvik-agent.exe" holding "old program" in a fresh directory.
struct Files {
  // Assertions that return early cannot stand in a constructor, so the write goes through put, a
  // void function.
  Files() {
    exe_ = dir_.file("orvik-agent.exe");
    put(exe_, "old program");
  }
  void put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(sys::writeFileAtomic(path, asBytes(text), 0755));
  }
  // A read failure comes back as "<error>" instead of ending the test, so the comparison that
  // follows fails and shows the reason.
  std::string get(const std::string& path) {
    auto b = sys::readFile(path);
    return b ? std::string(asText(*b)) : "<" + b.error().text() + ">";
  }
  bool exists(const std::string& path) { return sys::statNoFollow(path)->exists; }
  std::vector<std::string> names() { return *sys::listDir(dir_.path()); }
  // The marker as the next start finds it: the text, or "-" when there is none.
  std::string marker() { return exists(markerPath(exe_)) ? get(markerPath(exe_)) : "-"; }

  // Installs without a beforeReplace function, so no marker is written; a test that needs a trial
  // calls WriteUpdateMarker itself.
  Error apply(const std::string& body, const proto::UpdateHeader& h,
              const std::string& failWith = "") {
    BufReader r(source(body, failWith));
    return applyUpdate(r, exe_, h);
  }

  sys::TempDir dir_;
  std::string exe_;
};

// Files is a separate base so that tests can also create further sets of files in directories of
// their own.
class UpdateFiles : public ::testing::Test, public Files {};

TEST_F(UpdateFiles, InstallKeepsThePreviousFile) {
  bool calledBeforeRename = false;
  BufReader r(source("new program and the rest"));
  proto::UpdateHeader h = headerFor("new program");
  // At this point the new file is complete and P.old exists, but P must still hold the old
  // program. That is the moment at which the marker gets written.
  ASSERT_FALSE(applyUpdate(r, exe_, h, [&] {
    calledBeforeRename = get(exe_) == "old program";
    return Error();
  }));
  EXPECT_TRUE(calledBeforeRename);
  EXPECT_EQ(get(exe_), "new program");
  EXPECT_EQ(get(oldPath(exe_)), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"orvik-agent.exe", "orvik-agent.exe.old"}));
#ifndef _WIN32
  EXPECT_EQ(sys::statNoFollow(exe_)->mode, 0755u);
#endif
  // Only Size bytes are taken from the input.
  uint8_t rest[32];
  // The header's Size is 11, so applyUpdate never asks for more than the 11 bytes of "new
  // program"; the 13 bytes after them are still in the reader.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), *r.read(rest)), " and the rest");

  // A second update replaces .old with the file that ran until then.
  ASSERT_FALSE(apply("third", headerFor("third", "0.1.15")));
  EXPECT_EQ(get(exe_), "third");
  EXPECT_EQ(get(oldPath(exe_)), "new program");
}

// Each case spoils one thing about an otherwise good update. Afterwards P must hold the old
// program, and the directory must have the same names as before, P.old aside.
TEST_F(UpdateFiles, RefusalsLeaveEverythingAsItWas) {
  const std::string body = "new program";
  struct Case {
    std::string name;
    std::function<void(Files&, proto::UpdateHeader&, std::string& input, std::string& readErr,
                       Faults&)>
        setup;
    // Empty where the text comes from the system; then only the prefix is checked.
    std::string want;
  };
  using H = proto::UpdateHeader;
  const Case cases[] = {
      {"failed before",
       [](Files& t, H&, std::string&, std::string&, Faults&) {
         // The line break is there as the rollback writes it; sameVersion trims it before
         // comparing.
         t.put(failedPath(t.exe_), "0.1.14\n");
       },
       "version 0.1.14 did not start on this host before - refused"},
      {"failed before, written with v",
       [](Files& t, H&, std::string&, std::string&, Faults&) {
         // A leading "v" and build metadata do not make another version, so this record refuses
         // 0.1.14 too.
         t.put(failedPath(t.exe_), "v0.1.14+b1\n");
       },
       "version 0.1.14 did not start on this host before - refused"},
      {"one byte short", [](Files&, H&, std::string& in, std::string&, Faults&) { in.pop_back(); },
       "file incomplete (10 of 11 bytes)"},
      {"nothing sent", [](Files&, H&, std::string& in, std::string&, Faults&) { in.clear(); },
       "file incomplete (0 of 11 bytes)"},
      {"digest differs", [](Files&, H&, std::string& in, std::string&, Faults&) { in[0] = 'N'; },
       "sha256 does not match"},
      {"input breaks",
       [](Files&, H&, std::string& in, std::string& err, Faults&) {
         // Four of the eleven bytes arrive before the error, so a partly written file has to be
         // cleaned up.
         in.resize(4);
         err = "ssh: channel closed";
       },
       "receive: ssh: channel closed"},
      {"temporary file",
       [](Files&, H&, std::string&, std::string&, Faults& f) {
         // An error at this step ends the update at once; the five tries are for names that
         // already exist.
         f.fail[UpdateStep::Create] = "disk full";
       },
       "temporary file: disk full"},
      {"write fails",
       [](Files&, H&, std::string&, std::string&, Faults& f) {
         f.fail[UpdateStep::Write] = "disk full";
       },
       "receive: disk full"},
      {"sync fails",
       [](Files&, H&, std::string&, std::string&, Faults& f) {
         // Unlike the errors around it, this one gets no prefix.
         f.fail[UpdateStep::Sync] = "I/O error";
       },
       "I/O error"},
      {"keep old fails",
       [](Files& t, H&, std::string&, std::string&, Faults&) {
         // A directory with something in it cannot be removed.
         stdfs::create_directories(t.dir_.file("orvik-agent.exe.old") + "/x");
       },
       ""},  // the text is the system's
      {"rename fails",
       [](Files&, H&, std::string&, std::string&, Faults& f) {
         // Both steps have to fail. With Replace alone, replaceFile would move P aside and the
         // update would succeed. The error reported is the one of the first rename.
         f.fail[UpdateStep::Replace] = "access denied";
         f.fail[UpdateStep::MoveAside] = "access denied";
       },
       "replace: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a .failed record or a blocked .old does not reach the
    // next one.
    Files t;
    H h = headerFor(body);
    std::string input = body, readErr;
    Faults f;
    c.setup(t, h, input, readErr, f);
    // P.old may now be a second name of P: the rename comes after it.
    auto received = [&] {
      // P.old is left out of the comparison because a failed rename leaves it behind, while a
      // failure before keepOld creates none.
      auto n = t.names();
      std::erase(n, "orvik-agent.exe.old");
      return n;
    };
    // Taken after setup, so that a .failed file put there by the case counts as present before.
    auto before = received();
    BufReader r(source(input, readErr));
    Error e = applyUpdate(r, t.exe_, h);
    ASSERT_TRUE(e);
    if (c.want.empty())
      EXPECT_TRUE(e.text().starts_with("keep previous version: ")) << e.text();
    else
      EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(t.get(t.exe_), "old program");
    EXPECT_EQ(received(), before);  // no received file left behind
  }
}

TEST_F(UpdateFiles, RunningFileMovesAsideWhereItCannotBeReplaced) {
  // Windows refuses to rename over a running program file but lets it be
  // renamed; the first rename failing stands for that.
  {
    // The failing first rename sends replaceFile the other way: P gets a ".prev-" name, the new
    // file takes P's name, and the moved file is deleted. Nothing runs from it here, so the
    // deletion works and the list below shows no trace of it. The block ends the fault before the
    // checks.
    Faults f;
    f.fail[UpdateStep::Replace] = "access denied";
    ASSERT_FALSE(apply("new program", headerFor("new program")));
  }
  EXPECT_EQ(get(exe_), "new program");
  EXPECT_EQ(get(oldPath(exe_)), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"orvik-agent.exe", "orvik-agent.exe.old"}));
  {
    // The rollback uses the same replaceFile. P.old is renamed and not copied, so afterwards P is
    // the single file left.
    Faults f;
    f.fail[UpdateStep::Replace] = "access denied";
    ASSERT_FALSE(restoreOld(exe_));
  }
  EXPECT_EQ(get(exe_), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"orvik-agent.exe"}));
}

// UpdateStart clears leftovers before it looks at the marker, and here there is no marker, so the
// cleaning is all that happens. ".prev-" files go at any age, ".new-" files only when old enough,
// and names built from another program file are not touched.
TEST_F(UpdateFiles, RunningFileMovedAsideIsRemovedAtALaterStart) {
  const std::string aside = dir_.file(".orvik-agent.exe.prev-123");
  const std::string stale = dir_.file(".orvik-agent.exe.new-1");
  const std::string fresh = dir_.file(".orvik-agent.exe.new-2");
  const std::string other = dir_.file(".other.exe.prev-5");
  for (auto* p : {&aside, &stale, &fresh, &other}) put(*p, "x");
  // The limit is twice kUpdateTimeout, 1200 seconds. Two hours are 7200 seconds and well past it,
  // while the fresh file is only moments old.
  stdfs::last_write_time(stale, stdfs::file_time_type::clock::now() - std::chrono::hours(2));
  (void)UpdateStart(exe_, "0.1.13");
  EXPECT_FALSE(exists(aside));
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(fresh));  // an update may still be receiving it
  EXPECT_TRUE(exists(other));
}

TEST_F(UpdateFiles, OldIsACopyWhereLinksAreImpossible) {
  Faults f;
  // Makes keepOld fall back to reading P and writing its content to a separate file.
  f.fail[UpdateStep::Link] = "not supported";
  ASSERT_FALSE(keepOld(exe_));
  EXPECT_EQ(get(oldPath(exe_)), "old program");
  EXPECT_NE(stdfs::status(oldPath(exe_)).type(), stdfs::file_type::not_found);
  EXPECT_EQ(stdfs::hard_link_count(exe_), 1u);  // no link made
  // The hook stays installed but finds no entry now, so linking works again. keepOld first removes
  // the copy made above, then P and P.old are two names of one file.
  f.fail.clear();
  ASSERT_FALSE(keepOld(exe_));
#ifndef _WIN32  // the Windows build's C++ library counts one link for every file
  EXPECT_EQ(stdfs::hard_link_count(exe_), 2u);
#endif
}

// The trial of a new version across starts: 0.1.13 installed 0.1.14.
class UpdateTrial : public UpdateFiles {
 protected:
  // Leaves the state that a first start finds: the new program in P, the old one in P.old, and a
  // marker with starts at 0. The marker is written after the rename here, which gives the same
  // files as writing it from beforeReplace.
  void SetUp() override {
    UpdateFiles::SetUp();
    ASSERT_FALSE(apply("new program", headerFor("new program")));
    ASSERT_FALSE(WriteUpdateMarker(exe_, "0.1.13", "0.1.14"));
  }
};

TEST_F(UpdateTrial, MarkerForm) {
  EXPECT_EQ(marker(), R"({"from":"0.1.13","to":"0.1.14","starts":0})");
#ifndef _WIN32
  EXPECT_EQ(sys::statNoFollow(markerPath(exe_))->mode, 0600u);
#endif
  auto m = readMarker(markerPath(exe_));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->decoded);
  EXPECT_EQ(m->marker.from, "0.1.13");
  EXPECT_EQ(m->marker.to, "0.1.14");
  EXPECT_EQ(m->marker.starts, 0);

  // A missing file is an error, while bad content is a successful read with decoded false.
  // UpdateStart needs the difference: without a marker it starts normally, and an undecodable one
  // it removes.
  auto missing = readMarker(dir_.file("none.update"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(sys::isNotExist(missing.error()));
  // Covers text that is no JSON, JSON that is no object, and members of the wrong type: a number
  // for "to", a string for "starts".
  for (const char* bad : {"", "{", "[]", R"({"to":5})", R"({"starts":"1"})", "\xff"}) {
    put(markerPath(exe_), bad);
    auto r = readMarker(markerPath(exe_));
    ASSERT_TRUE(r) << bad;
    EXPECT_FALSE(r->decoded) << bad;
  }
}

TEST_F(UpdateTrial, SecondStartWithoutConfirmationRollsBack) {
  // Counts the start by moving starts from 0 to 1 in the marker and leaves the files alone;
  // pending asks the caller to confirm later.
  UpdateStartResult first = UpdateStart(exe_, "0.1.14");
  EXPECT_TRUE(first.pending);
  EXPECT_FALSE(first.restored);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(marker(), R"({"from":"0.1.13","to":"0.1.14","starts":1})");

  // The marker now says 1 and nobody confirmed, so this start rolls back. The "v" shows that the
  // running version is matched by meaning, while the .failed file keeps the text as it was passed.
  UpdateStartResult second = UpdateStart(exe_, "v0.1.14");
  EXPECT_FALSE(second.pending);
  EXPECT_TRUE(second.restored);
  EXPECT_FALSE(second.rollbackFailed);
  EXPECT_FALSE(second.err) << second.err.text();
  EXPECT_EQ(get(exe_), "old program");
  EXPECT_EQ(get(failedPath(exe_)), "v0.1.14\n");
  EXPECT_EQ(marker(), "-");
  // P.old was renamed over P, so a rollback uses it up.
  EXPECT_FALSE(exists(oldPath(exe_)));

  // The old version starts normally; the failed version is refused from now on.
  UpdateStartResult third = UpdateStart(exe_, "0.1.13");
  // Without a marker the result keeps its defaults: not pending, not restored, no error.
  EXPECT_FALSE(third.pending || third.restored || third.err);
  EXPECT_EQ(apply("new program", headerFor("new program")).text(),
            "version 0.1.14 did not start on this host before - refused");
  EXPECT_FALSE(apply("newer", headerFor("newer", "0.1.15")));
}

TEST_F(UpdateTrial, ConfirmedVersionStaysAtLaterStarts) {
  ASSERT_TRUE(UpdateStart(exe_, "0.1.14").pending);
  EXPECT_FALSE(ConfirmUpdate(exe_, "0.1.14"));
  EXPECT_EQ(marker(), "-");
  // With the marker gone this is an ordinary start, however many follow. P.old stays on disk, yet
  // nothing puts it back.
  UpdateStartResult again = UpdateStart(exe_, "0.1.14");
  EXPECT_FALSE(again.pending || again.restored || again.err);
  EXPECT_EQ(get(exe_), "new program");
  EXPECT_EQ(get(oldPath(exe_)), "old program");
}

TEST_F(UpdateTrial, MarkersThatDoNotFit) {
  // Another version runs (the file was replaced by other means): the marker goes.
  UpdateStartResult r = UpdateStart(exe_, "0.2.0");
  EXPECT_FALSE(r.pending || r.restored || r.err);
  EXPECT_EQ(marker(), "-");
  EXPECT_EQ(get(exe_), "new program");

  put(markerPath(exe_), "garbage");
  r = UpdateStart(exe_, "0.1.14");
  EXPECT_FALSE(r.pending || r.restored || r.err);
  EXPECT_EQ(marker(), "-");

  // Confirming leaves another version's marker alone, removes an undecodable one.
  ASSERT_FALSE(WriteUpdateMarker(exe_, "0.1.14", "0.1.15"));
  // Confirming 0.1.14 must not end the trial of 0.1.15, whose marker was just written.
  EXPECT_FALSE(ConfirmUpdate(exe_, "0.1.14"));
  EXPECT_EQ(marker(), R"({"from":"0.1.14","to":"0.1.15","starts":0})");
  put(markerPath(exe_), "{");
  EXPECT_FALSE(ConfirmUpdate(exe_, "0.1.14"));
  EXPECT_EQ(marker(), "-");
  EXPECT_FALSE(ConfirmUpdate(exe_, "0.1.14"));  // nothing there: nothing happens
}

TEST_F(UpdateTrial, FailedRestoreIsNoGoodStart) {
  ASSERT_TRUE(UpdateStart(exe_, "0.1.14").pending);
  // With P.old missing, the first rename fails and replaceFile returns its error before it moves P
  // aside, so the host keeps a program file.
  ASSERT_FALSE(sys::removeFile(oldPath(exe_)));
  UpdateStartResult r = UpdateStart(exe_, "0.1.14");
  EXPECT_FALSE(r.restored);
  EXPECT_TRUE(r.rollbackFailed);
  EXPECT_TRUE(r.err.text().starts_with("restore previous version: ")) << r.err.text();
  EXPECT_EQ(get(exe_), "new program");
  // The version is recorded as failed only after the restore worked.
  EXPECT_FALSE(exists(failedPath(exe_)));
  // The marker stays: every later start tries again and says so.
  EXPECT_EQ(marker(), R"({"from":"0.1.13","to":"0.1.14","starts":1})");
  // Once P.old is back, the marker that stayed with starts at 1 is enough for the next start to
  // finish the rollback.
  put(oldPath(exe_), "old program");
  r = UpdateStart(exe_, "0.1.14");
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(get(exe_), "old program");
}

TEST_F(UpdateTrial, FailedUpdateGivesTheTrialBackUnlessConfirmedMeanwhile) {
  ASSERT_TRUE(UpdateStart(exe_, "0.1.14").pending);
  const std::string trial = marker();
  // Holds the marker of 0.1.14 with starts at 1. The update to 0.1.15 then overwrites the file,
  // and restoreMarker puts these bytes back as if the update had never begun.
  auto saved = saveMarker(exe_);
  ASSERT_FALSE(WriteUpdateMarker(exe_, "0.1.14", "0.1.15"));
  restoreMarker(exe_, saved);
  EXPECT_EQ(marker(), trial);

  // The trial's minute ends while the next update is under way: the update's
  // marker stays as it is, and once that update fails the trial is over.
  saved = saveMarker(exe_);
  ASSERT_FALSE(WriteUpdateMarker(exe_, "0.1.14", "0.1.15"));
  // The marker names 0.1.15, so the file is left alone, but the process remembers 0.1.14 as
  // confirmed.
  EXPECT_FALSE(ConfirmUpdate(exe_, "0.1.14"));
  EXPECT_EQ(marker(), R"({"from":"0.1.14","to":"0.1.15","starts":0})");
  // The saved marker names the version confirmed above, so it is dropped instead of written back.
  // Written back with starts at 1, it would make the next start roll back a good version.
  restoreMarker(exe_, saved);
  EXPECT_EQ(marker(), "-");

  // Nothing before: the update's marker just goes.
  ASSERT_FALSE(WriteUpdateMarker(exe_, "0.1.14", "0.1.15"));
  restoreMarker(exe_, std::nullopt);
  EXPECT_EQ(marker(), "-");
}

TEST_F(UpdateTrial, RollbackKeepsTheMarkerOfAVersionStillOnTrial) {
  // 0.1.14 runs its first minute; 0.1.15 arrives and fails its start test.
  ASSERT_TRUE(UpdateStart(exe_, "0.1.14").pending);
  // Installing 0.1.15 makes P.old the file of 0.1.14, replacing the copy of 0.1.13. The rollback
  // therefore returns to 0.1.14, and the marker of its trial must survive.
  ASSERT_FALSE(apply("broken", headerFor("broken", "0.1.15")));
  ASSERT_FALSE(RollbackUpdate(exe_, "0.1.15", Logger()));
  EXPECT_EQ(get(exe_), "new program");
  EXPECT_EQ(get(failedPath(exe_)), "0.1.15\n");
  EXPECT_EQ(marker(), R"({"from":"0.1.13","to":"0.1.14","starts":1})");
}

// The failed version's record cannot be written: the rollback stands, and
// the missing record is told (a warning of the rollback, the start check's
// error at a start).
TEST_F(UpdateTrial, FailedVersionNotRecordedIsTold) {
  // Takes the hook away at the end of the test, also when an ASSERT leaves it early.
  struct HookReset {
    ~HookReset() { sys::detail::setAtomicWriteHook(nullptr); }
  } reset;
  sys::detail::setAtomicWriteHook([](sys::detail::AtomicStep s, const std::string& tmp) {
    // Matches just the temporary file of the .failed record, so markers and program files are
    // still written normally.
    if (s == sys::detail::AtomicStep::Create && tmp.find(".failed.tmp-") != std::string::npos)
      return Error::make("disk full");
    return Error();
  });

  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  ASSERT_FALSE(RollbackUpdate(exe_, "0.1.14", log));
  EXPECT_EQ(get(exe_), "old program");
  EXPECT_FALSE(exists(failedPath(exe_)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"orvik-agent: failed version not recorded\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("err=\"disk full\""), std::string::npos) << lines[0];

  // Unrecorded, the same version may come again; its start fails as well.
  ASSERT_FALSE(apply("new program", headerFor("new program")));
  ASSERT_FALSE(WriteUpdateMarker(exe_, "0.1.13", "0.1.14"));
  ASSERT_TRUE(UpdateStart(exe_, "0.1.14").pending);
  // restored and err are both set here: the old file is back, and the error tells only of the
  // missing record. A caller must not read err as a failed rollback.
  UpdateStartResult second = UpdateStart(exe_, "0.1.14");
  EXPECT_TRUE(second.restored);
  EXPECT_FALSE(second.rollbackFailed);
  EXPECT_EQ(second.err.text(), "failed version not recorded: disk full");
  EXPECT_EQ(get(exe_), "old program");
}

// A process killed at any moment of an update leaves the files as they were
// at that moment: each such picture must be the old file, or the new one with
// its trial marker, and the next start must settle it.
TEST_F(UpdateFiles, KilledAtAnyMomentLeavesAConsistentState) {
#ifdef _WIN32
  GTEST_SKIP() << "the file being received is open without sharing, so no picture of the folder "
                  "can be copied while the update runs";
#endif
  std::vector<std::pair<std::string, std::unique_ptr<sys::TempDir>>> pictures;
  // Copies the directory as it is at this moment into one of its own. A hard link becomes a
  // separate file there, so starting from one picture cannot change another or the running update.
  auto picture = [&](const std::string& when) {
    auto d = std::make_unique<sys::TempDir>();
    for (const auto& n : names()) {
      auto st = sys::statNoFollow(dir_.file(n));
      if (st->isRegular) stdfs::copy_file(dir_.file(n), d->file(n));
    }
    pictures.emplace_back(when, std::move(d));
  };
  // The hook is asked before each step, so a picture shows the files with that step still to be
  // done. Returning no error lets the update run through.
  detail::setUpdateHook([&](UpdateStep s, const std::string&) {
    picture("step " + std::to_string(int(s)));
    return Error();
  });
  BufReader r(source("new program"));
  Error e = applyUpdate(r, exe_, headerFor("new program"), [&] {
    picture("before marker");
    Error me = WriteUpdateMarker(exe_, "0.1.13", "0.1.14");
    EXPECT_FALSE(me);
    picture("after marker");
    return me;
  });
  // Removed before the first assertion that can leave the test, because the hook refers to local
  // variables.
  detail::setUpdateHook({});
  ASSERT_FALSE(e);
  picture("installed");
  // The six hooked steps reached, the two pictures around the marker and the last one give at
  // least 9, so the loop below cannot pass by having nothing to check.
  ASSERT_GE(pictures.size(), 8u);

  for (auto& [when, d] : pictures) {
    SCOPED_TRACE(when);
    Files f;  // only its helpers; the picture's P is used
    std::string exe = d->file("orvik-agent.exe");
    std::string p = f.get(exe);
    ASSERT_TRUE(p == "old program" || p == "new program") << p;
    // P is new only once the rename is done, and by then the marker exists. The first start must
    // find the trial, and the second, unconfirmed, must bring the old program back.
    if (p == "new program") {
      // The new file never stands without its trial.
      UpdateStartResult first = UpdateStart(exe, "0.1.14");
      EXPECT_TRUE(first.pending);
      UpdateStartResult second = UpdateStart(exe, "0.1.14");
      EXPECT_TRUE(second.restored);
      EXPECT_EQ(f.get(exe), "old program");
    } else {
      // A kill between writing the marker and the rename leaves the old program with a marker for
      // 0.1.14. Since 0.1.13 is running, the marker does not fit and is removed without a
      // rollback.
      UpdateStartResult start = UpdateStart(exe, "0.1.13");
      EXPECT_FALSE(start.pending || start.restored || start.err);
      EXPECT_EQ(f.get(exe), "old program");
      EXPECT_FALSE(f.exists(markerPath(exe)));
    }
  }
}

// The version is the second blank-separated field and is compared as text, apart from one leading
// "v". So "0.1.14+b" fails here, although sameVersion would accept it. A time-out is reported
// before the exit status is looked at.
TEST(UpdateProbe, Outputs) {
  struct Case {
    std::string name;
    Result<ProbeOutput> got;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"plain", ProbeOutput{0, false, "orvik-agent 0.1.14 windows/amd64\n"}, ""},
      {"v on one side", ProbeOutput{0, false, "orvik-agent v0.1.14 windows/amd64\r\n"}, ""},
      {"blanks", ProbeOutput{0, false, "\n  orvik-agent\t0.1.14"}, ""},
      {"other version", ProbeOutput{0, false, "orvik-agent 0.1.13 windows/amd64\n"},
       "reports \"orvik-agent 0.1.13 windows/amd64\" instead of version 0.1.14"},
      {"one field", ProbeOutput{0, false, " 0.1.14 \n"},
       "reports \"0.1.14\" instead of version 0.1.14"},
      {"nothing", ProbeOutput{0, false, ""}, "reports \"\" instead of version 0.1.14"},
      {"same value, other text", ProbeOutput{0, false, "orvik-agent 0.1.14+b"},
       "reports \"orvik-agent 0.1.14+b\" instead of version 0.1.14"},
      {"exit status", ProbeOutput{3, false, "orvik-agent 0.1.14"}, "exit status 3"},
      {"killed", ProbeOutput{0, true, "orvik-agent 0.1.14"}, "no answer within 15 seconds"},
      {"cannot start", fail("start x: exec format error"), "start x: exec format error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seenArgs;
    std::chrono::milliseconds seenLimit{};
    // Stands in for running a program: it notes what probeWith asked for and hands back the row's
    // result.
    auto run = [&](const std::string& exe, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
      EXPECT_EQ(exe, "/p/orvik-agent.exe");
      seenArgs = args;
      seenLimit = limit;
      return c.got;
    };
    // A passing probe has an empty error text, so one comparison serves both the good and the bad
    // rows.
    EXPECT_EQ(probeWith(run, "/p/orvik-agent.exe", "0.1.14").text(), c.want) << c.name;
    EXPECT_EQ(seenArgs, std::vector<std::string>{"version"});
    EXPECT_EQ(seenLimit, std::chrono::seconds(15));
  }
}

#ifndef _WIN32
TEST_F(UpdateFiles, ProbeRunsTheProgram) {
  // The script prints its arguments after the platform, so the word "version" at the end of the
  // message below proves that the argument was passed. put writes with mode 0755, which lets the
  // file be executed.
  put(exe_, "#!/bin/sh\necho \"orvik-agent 0.1.14 windows/amd64 $*\"\n");
  EXPECT_FALSE(probe(exe_, "0.1.14"));
  EXPECT_EQ(probe(exe_, "0.1.15").text(),
            "reports \"orvik-agent 0.1.14 windows/amd64 version\" instead of version 0.1.15");
  put(exe_, "#!/bin/sh\nexit 4\n");
  EXPECT_EQ(probe(exe_, "0.1.14").text(), "exit status 4");
  // Only the presence of an error is checked, not its text.
  put(exe_, "not a program");
  EXPECT_TRUE(probe(exe_, "0.1.14"));
}
#endif

}  // namespace
}  // namespace orv::agent
