// The hook's contacts memo: a memo gives back the block it was made with, exactly, only while its key,
// its time range and the stamp of every input still hold; a damaged file is no memo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "atomicfile/atomicfile.hpp"
#include "discover/locks.hpp"
#include "discover/memo.hpp"
#include "support/support.hpp"

namespace kivo::discover {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Writes a memo file for a contacts block and checks when readContactsMemo gives the block back.
// makeMemo puts the inputs, key and time range into `memo` and stores it, and readAt asks for it
// at a chosen time. The tests then change one condition, such as an input file, the key, the clock
// or the memo's own bytes, and expect no result. `now` lies a minute ahead of the real clock
// because writeContactsMemo stores nothing while an input was changed too recently.
class ContactsMemoTest : public ::testing::Test {
 protected:
  // Writes the inputs afresh and a memo of them made at `now`, a minute after they were written.
  void makeMemo() {
    dir.write("catalog.json", R"({"entries": []})");
    dir.write("card one.json", "card");
    ::unlink(dir.file("missing.json").c_str());
    // The line breaks in the key, like the blank in a file name above, must survive the memo's
    // line-based records.
    memo.key = "kivo 1.0\nbook\ncards";
    // Stamps are taken after the writes, so they describe the final files. The missing file is
    // stamped too, which lets its later appearance invalidate the memo.
    memo.inputs = {stampFile(dir.file("catalog.json")), stampFile(dir.file("card one.json")),
                   stampFile(dir.file("missing.json"))};
    memo.validFrom = now;
    // The end is exclusive: the memo holds one nanosecond before validUntil and no longer at it.
    memo.validUntil = now + hours(20);
    ASSERT_FALSE(writeContactsMemo(memoPath, memo));
  }

  // Uses the key as it is at the time of the call, which need not be the key that was stored.
  std::optional<ContactsBlock> readAt(Timestamp at) const { return readContactsMemo(memoPath, memo.key, at); }

  kivo::testing::TempDir dir;
  std::string memoPath = dir.file("hook-contacts.memo");
  Timestamp now = std::chrono::system_clock::now() + minutes(1);
  // Texts that look like the memo's own records, and two contacts of one origin.
  std::vector<ContactEntry> contacts = {
      ContactEntry{.name = "zed", .note = "end 0", .origin = "https://z.example"},
      ContactEntry{.name = "amy", .origin = "https://a.example", .description = "key 3\n\n"},
      ContactEntry{.name = "also-amy", .origin = "https://a.example"},
      ContactEntry{.name = "embedded"},
  };
  // Must stay below `contacts`, because members are initialised in declaration order and this one
  // reads that list.
  ContactsMemo memo{.block = blockOfContacts(contacts)};
};

TEST_F(ContactsMemoTest, GivesBackItsBlockWhileValid) {
  EXPECT_EQ(memo.block.text, formatContacts(contacts));
  EXPECT_EQ(memo.block.digest, hashName(memo.block.text));
  // Four contacts give two origins: the list is sorted, the origin shared by two contacts appears
  // once, and the contact without an origin adds nothing.
  EXPECT_EQ(memo.block.origins, (std::vector<std::string>{"https://a.example", "https://z.example"}));

  makeMemo();
  for (Timestamp at : {now, now + hours(1), memo.validUntil - nanoseconds(1)}) {
    auto block = readAt(at);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->text, memo.block.text);
    EXPECT_EQ(block->digest, memo.block.digest);
    EXPECT_EQ(block->origins, memo.block.origins);
  }
  // Without contacts the block is empty, and so is its list of origins.
  memo.block = blockOfContacts({});
  // An empty block is still a valid memo: reading it gives a block with empty text, not the
  // absence of a result.
  ASSERT_FALSE(writeContactsMemo(memoPath, memo));
  auto empty = readAt(now);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->digest, hashName(""));
  EXPECT_TRUE(empty->origins.empty());
}

TEST_F(ContactsMemoTest, AnyChangeOfAnInputOrOfTheTimeMakesItNoMemo) {
  // `change` runs after the memo was written, and `later` shifts only the time of the read.
  struct Case {
    const char* what;
    std::function<void()> change;
    Duration later{};
  };
  const Case cases[] = {
      {"the book replaced by the same text", [&] { ASSERT_FALSE(atomicfile::write(dir.file("catalog.json"), R"({"entries": []})", 0600)); }},
      {"a card file written in place", [&] { dir.write("card one.json", "card, longer"); }},
      {"a card file removed", [&] { ::unlink(dir.file("card one.json").c_str()); }},
      {"a missing card file added", [&] { dir.write("missing.json", "card"); }},
      {"another key", [&] { memo.key += " "; }},
      {"the clock set back before the memo", [] {}, -nanoseconds(1)},
      {"a card it shows gone stale", [] {}, hours(20)},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh files and the original key, so one case cannot make the next one
    // fail for the wrong reason.
    makeMemo();
    // Shows that the memo was good before the change, so the change alone explains the missing
    // result below.
    ASSERT_TRUE(readAt(now)) << c.what;
    c.change();
    EXPECT_FALSE(readContactsMemo(memoPath, memo.key, now + c.later)) << c.what;
  }
}

TEST_F(ContactsMemoTest, DamagedFileIsNoMemo) {
  makeMemo();
  const std::string good = kivo::testing::readFile(memoPath);
  auto readWith = [&](const std::string& text) {
    EXPECT_FALSE(atomicfile::write(memoPath, text, 0600));
    return readAt(now);
  };
  // Cut short anywhere.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(readWith(good.substr(0, n))) << "cut at " << n;
  ASSERT_TRUE(readWith(good));

  std::string fromNs = std::to_string(std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
  // Swaps the first match only. The expectation on `at` keeps a case from passing unnoticed with a
  // text that was never altered.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Most cases spoil one rule and keep the rest well formed. Both origins are 17 characters long,
  // so swapping them keeps the lengths right and breaks only the order. The time is replaced by as
  // many x's as it has digits.
  const std::pair<const char*, std::string> cases[] = {
      {"another format version", replaced("kivo-hook-contacts-memo 1\n", "kivo-hook-contacts-memo 2\n")},
      {"bytes after the end", good + "x"},
      {"a length one too long", replaced("digest 32\n", "digest 33\n")},
      {"a length that is not a number", replaced("digest 32\n", "digest 3x\n")},
      {"a time that is not a number", replaced(fromNs, std::string(fromNs.size(), 'x'))},
      {"origins out of order", replaced("https://a.example\norigin 17\nhttps://z.example", "https://z.example\norigin 17\nhttps://a.example")},
      {"an unknown record", replaced("digest 32\n", "note 0\n\ndigest 32\n")},
      {"a record twice", replaced("digest 32\n", "text 0\n\ndigest 32\n")},
      {"garbage", std::string("\x00\xff\n\n", 4)},
      {"a file larger than the bound", good + std::string(kMaxMemoBytes, ' ')},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(readWith(text)) << what;
  }
  // A directory where the memo should be: no memo, and writing one is an error rather than a crash.
  ASSERT_EQ(::unlink(memoPath.c_str()), 0);
  // A directory can be neither read as a memo nor replaced by a file, which gives both calls below
  // a failure to handle.
  std::filesystem::create_directory(memoPath);
  EXPECT_FALSE(readAt(now));
  EXPECT_TRUE(writeContactsMemo(memoPath, memo));
}

TEST_F(ContactsMemoTest, RecentlyChangedInputsAreNotMemoised) {
  dir.write("catalog.json", "{}");
  memo.key = "k";
  memo.inputs = {stampFile(dir.file("catalog.json"))};
  memo.validFrom = std::chrono::system_clock::now();
  // Not an error: the call succeeds but leaves no file behind.
  EXPECT_FALSE(writeContactsMemo(memoPath, memo));
  EXPECT_FALSE(std::filesystem::exists(memoPath)) << "a file written within the settle time was relied on";
  // Moves the memo's start past the settle time instead of waiting; the input keeps its stamp.
  memo.validFrom += kStampSettleTime + nanoseconds(1);
  EXPECT_FALSE(writeContactsMemo(memoPath, memo));
  EXPECT_TRUE(readContactsMemo(memoPath, "k", memo.validFrom));
}

}  // namespace
}  // namespace kivo::discover
