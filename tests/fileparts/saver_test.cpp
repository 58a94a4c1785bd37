/*
 * Saves raw file parts from messages, artifact chunks and whole tasks into temporary directories
 * and checks the resulting names, contents and write reports. A name is first resolved from the
 * part's filename, or else from a base name plus an extension for its media type; the saver then
 * assigns a file to the owner of the part. A Saver remembers which owner has which file, so the
 * order of save calls within a test decides whether content is appended, replaced or put in a
 * numbered file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "fileparts/fileparts.hpp"
#include "support/support.hpp"

namespace kivo::fileparts {
namespace {

using namespace protocol::model;
using kivo::testing::readFile;
using kivo::testing::TempDir;

// An empty filename or media type counts as not given, which lets the cases below reach the
// fallback names.
Part raw(std::string bytes, std::string filename = {}, std::string mediaType = {}) {
  Part p = rawPart(std::move(bytes));
  p.filename = std::move(filename);
  p.mediaType = std::move(mediaType);
  return p;
}

// The task id is fixed, so in these tests it is the artifact id that tells one owner from another.
TaskArtifactUpdateEvent chunk(std::string id, std::string name, List<Part> parts, bool append) {
  TaskArtifactUpdateEvent e{.append = append, .taskId = "t1"};
  e.artifact = Artifact{.artifactId = std::move(id), .name = std::move(name), .parts = std::move(parts)};
  return e;
}

TEST(ResolveName, CleansNamesAndAddsExtensions) {
  struct Case {
    Part part;
    std::string base;
    std::string want;
  };
  // Just the last path component survives, with both slash and backslash as separators. If that
  // leaves nothing usable, as in "dir/" or "..", the base is used, and "filepart" if the base is
  // no better. An extension is added when the name comes from the base: "Text/Plain;
  // charset=utf-8" gives ".txt" despite its case and parameter, while a given "notes.v2" stays
  // unchanged.
  const Case cases[] = {
      {raw("x", "a.txt"), "out", "a.txt"},
      {raw("x", "../../etc/passwd"), "out", "passwd"},
      {raw("x", "..\\..\\windows\\win.ini"), "out", "win.ini"},
      {raw("x", "  spaced.md  "), "out", "spaced.md"},
      {raw("x", "dir/"), "out", "out"},
      {raw("x", ".."), "", "filepart"},
      {raw("x", "", "image/png"), "out", "out.png"},
      {raw("x", "", "Text/Plain; charset=utf-8"), "reply", "reply.txt"},
      {raw("x", "", "application/x-unknown"), "blob", "blob"},
      {raw("x", "notes.v2", "text/plain"), "out", "notes.v2"},
      {raw("x", "", "application/pdf"), "/", "filepart.pdf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveName(c.part, c.base), c.want) << c.part.filename << "|" << c.base;
}

TEST(Saver, WritesRawPartsOfAMessageOnlyAndJoinsPartsOfOneName) {
  TempDir tmp;
  Saver saver(tmp.path() + "/out");  // created on the first save
  // Of these five parts two are raw. Text, data and URL parts produce neither a file nor an entry
  // in the writes.
  Message m = newMessage(kRoleAgent, {raw("A", "a.txt"), textPart("not saved"), dataPart(Json{{"k", 1}}),
                                      urlPart("https://example.com/x.pdf"), raw("B", "b.txt")});
  SaveResult r = saver.save(m);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].path, tmp.path() + "/out/a.txt");
  EXPECT_TRUE(r.writes[0].written);
  EXPECT_EQ(readFile(tmp.path() + "/out/b.txt"), "B");

  // Both parts lack a filename, so both resolve to "out.png". Within one save they are joined in
  // order and reported as a single write of 4 + 4 = 8 bytes.
  Artifact art{.artifactId = "a1",
               .name = "out",
               .parts = {raw("\x89PNG", "", "image/png"), raw("DATA", "", "image/png")}};
  r = saver.save(chunk("a1", "out", art.parts, false));
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].bytes, 8u);
  EXPECT_EQ(readFile(tmp.path() + "/out/out.png"), "\x89PNGDATA");
}

TEST(Saver, StreamedChunksAppendAndALaterTaskRewrites) {
  TempDir tmp;
  Saver saver(tmp.path());
  std::vector<bool> written;
  for (auto [bytes, append] : {std::pair{"one,", false}, {"two,", true}, {"three", true}}) {
    SaveResult r = saver.save(chunk("a1", "log.txt", {raw(bytes)}, append));
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.writes.size(), 1u);
    written.push_back(r.writes[0].written);
  }
  // The flag is true when the saver first writes a file and false when it later appends to it or
  // rewrites it.
  EXPECT_EQ(written, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(readFile(tmp.file("log.txt")), "one,two,three");

  // The full task repeats the artifact that was streamed. Its content replaces the file instead of
  // being appended, since otherwise the text would be there twice.
  Task t{.id = "t1"};
  t.artifacts = {Artifact{.artifactId = "a1", .name = "log.txt", .parts = {raw("whole")}}};
  SaveResult r = saver.save(t);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_FALSE(r.writes[0].written);
  EXPECT_EQ(readFile(tmp.file("log.txt")), "whole");
}

TEST(Saver, FirstChunkMarkedAppendStillStartsTheFile) {
  TempDir tmp;
  // What counts is whether this Saver has written the file, not whether it exists on disk. An
  // append as the first chunk therefore replaces the old content.
  tmp.write("old.bin", "left over from an earlier run");
  Saver saver(tmp.path());
  ASSERT_FALSE(saver.save(chunk("a9", "old.bin", {raw("new")}, true)).err);
  EXPECT_EQ(readFile(tmp.file("old.bin")), "new");
}

TEST(Saver, OwnersSharingANameGetNumberedFilesThatNeverCollide) {
  TempDir tmp;
  Saver saver(tmp.path());
  auto save = [&](std::string id, std::string filename, std::string bytes) {
    SaveResult r = saver.save(chunk(id, "", {raw(bytes, filename)}, false));
    EXPECT_FALSE(r.err);
    // Cuts off the directory and its slash to leave the bare name; at(0) throws if nothing was
    // written.
    return r.writes.at(0).path.substr(tmp.path().size() + 1);
  };
  EXPECT_EQ(save("a1", "report.pdf", "1"), "report.pdf");
  EXPECT_EQ(save("a2", "report.pdf", "2"), "report (1).pdf");
  EXPECT_EQ(save("a1", "report.pdf", "1b"), "report.pdf");  // same owner keeps its file
  // A part really named like a numbered copy does not take over that copy's file.
  EXPECT_EQ(save("a3", "report (1).pdf", "3"), "report (1) (1).pdf");
  // "report (1).pdf" belongs to a2, so the count moves on to 2.
  EXPECT_EQ(save("a4", "report.pdf", "4"), "report (2).pdf");
  EXPECT_EQ(save("a5", "", "5"), "a5");  // no names at all: the artifact id
  // The contents prove that a3 and a4 did not write into a2's file and that a1's second save
  // replaced "1" with "1b".
  EXPECT_EQ(readFile(tmp.file("report (1).pdf")), "2");
  EXPECT_EQ(readFile(tmp.file("report.pdf")), "1b");
}

TEST(Saver, TaskSavesArtifactsThenStatusMessageButNeverHistory) {
  TempDir tmp;
  Saver saver(tmp.path());
  Task t{.id = "t1"};
  t.artifacts = {Artifact{.artifactId = "a1", .name = "x", .parts = {raw("art", "", "text/csv")}}};
  // The status message has no filename, so its file is named from the base "status-msg" and the
  // extension for JSON.
  Message status = newMessage(kRoleAgent, {raw("status", "", "application/json")});
  t.status.message = status;
  t.history = {newMessage(kRoleAgent, {raw("history", "h.txt")})};
  SaveResult r = saver.save(t);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].path, tmp.file("x.csv"));
  EXPECT_EQ(r.writes[1].path, tmp.file("status-msg.json"));
  EXPECT_FALSE(kivo::fileExists(tmp.file("h.txt")));

  // The task is the same, but ownership goes with the message, so the earlier status file is kept
  // and the new one gets a number.
  TaskStatusUpdateEvent update{.taskId = "t1"};
  update.status.message = newMessage(kRoleAgent, {raw("s2", "", "application/json")});
  r = saver.save(update);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].path, tmp.file("status-msg (1).json"));  // another message, same name
}

TEST(Saver, FailuresNameThePathAndKeepEarlierWrites) {
  TempDir tmp;
  // A regular file in the place of a parent directory makes creating the directory fail whatever
  // rights the user running the tests has.
  tmp.write("blocker", "a file where a directory should be");
  {
    Saver saver(tmp.file("blocker") + "/sub");
    SaveResult r = saver.save(newMessage(kRoleAgent, {raw("x", "a.txt")}));
    // rfind with position 0 tests for a prefix; the system's reason after it is left open.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message().rfind("creating directory for \"" + tmp.file("blocker") + "/sub/a.txt\": ", 0),
              0u)
        << r.err.message();
  }
  {
    // A directory that already has the part's name makes opening the file fail, after the first
    // part has been saved.
    ASSERT_EQ(::mkdir(tmp.file("taken.txt").c_str(), 0755), 0);
    Saver saver(tmp.path());
    SaveResult r = saver.save(newMessage(kRoleAgent, {raw("x", "ok.txt"), raw("y", "taken.txt")}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message().rfind("opening \"" + tmp.file("taken.txt") + "\": ", 0), 0u) << r.err.message();
    // The result carries both the error and the write that succeeded before it, so a caller can
    // still report "ok.txt".
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(readFile(tmp.file("ok.txt")), "x");
  }
}

}  // namespace
}  // namespace kivo::fileparts
