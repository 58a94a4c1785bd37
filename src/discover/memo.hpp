// The hook's memo of its contacts block. Every event needs the same block, formatted from the contact
// book and the contacts' cached cards, and building it costs far more than the rest of an event; the
// memo keeps the finished block in one file beside the card cache, and an event reuses it while nothing
// it was made from can have changed:
//
//   if (auto block = discover::readContactsMemo(path, key, now)) {
//     hook.contacts = *block;                                  // one stat per input, nothing parsed
//   } else {
//     ContactsMemo memo{.key = key};
//     memo.inputs.push_back(discover::stampFile(bookPath));   // stamped before it is read
//     ... read the book and the cards, stamping each card file before reading it ...
//     memo.block = discover::blockOfContacts(entries);
//     memo.validFrom = system_clock::now();                   // taken after the last read
//     (void)discover::writeContactsMemo(path, memo);
//   }
//
// A memo is used only when it was made under the same key (the caller's program version and the
// settings that chose the files), `now` lies in [validFrom, validUntil) and every input still has its
// stamp. Inputs are stamped before they are read, so a file replaced while the block was being built
// shows as changed at the next event; a stamp of a missing file matches only while it stays missing. A
// missing, damaged, truncated, oversized or unknown-version memo file is no memo, never an error.
// Writing skips a memo whose inputs changed within kStampSettleTime before validFrom: a file system
// with coarse timestamps could give a rewrite that follows at once the stamp of the file it replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "discover/text.hpp"

namespace kivo::discover {

// The largest memo file read or written.
inline constexpr size_t kMaxMemoBytes = size_t{4} << 20;
// How long an input must have been left alone before a memo relies on its stamp.
inline constexpr auto kStampSettleTime = std::chrono::seconds(2);

// What identifies a file's content without reading it: an atomic write replaces the inode, any other
// write changes the size or the modification and change times (the change time cannot be set back).
struct FileStamp {
  std::string path{};
  bool exists = false;  // false: the file was missing or could not be examined
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (symbolic links followed).
FileStamp stampFile(const std::string& path);

struct ContactsMemo {
  std::string key{};
  Timestamp validFrom{};
  Timestamp validUntil = Timestamp::max();  // the first moment a card the block shows goes stale
  std::vector<FileStamp> inputs{};
  ContactsBlock block{};
};

// The block of the memo at `path`, when it is valid for `key` at `now`; otherwise nothing.
std::optional<ContactsBlock> readContactsMemo(const std::string& path, std::string_view key, Timestamp now);

// Replaces the memo at `path` (atomic, 0600), unless an input changed too recently (nothing is written
// and nothing is returned) or the memo would be larger than kMaxMemoBytes ("contacts memo larger than
// %d bytes"). A failed write is "writing <path>: ...".
Error writeContactsMemo(const std::string& path, const ContactsMemo& memo);

}  // namespace kivo::discover
