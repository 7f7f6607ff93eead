#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

// The word, beside the database, that the session's stored token set has ended and is to be
// deleted: a file of the agent's, which needs no lock of the database, so that it holds while
// another process holds the database. It names the vault row it ends by the row's write id (see
// `secret_write_id`), so that it never ends a set that a later sign-in wrote; an empty name ends
// whatever set is stored (a mark of an earlier version, which wrote no name, one whose row could not
// be named, or one written where the disk took no name).
namespace nuvari {

// The name the mark holds (the write id as lower-case hexadecimal); none without a mark.
std::optional<std::string> read_ended_tokens_mark(const std::filesystem::path& database);

// Replaces the mark through a synced temporary sibling and a rename, and syncs the folder: a power
// cut after the answer does not bring the ended set back. Where the named mark cannot be written (a
// full disk), an empty one is; the error is the named mark's when neither could be.
Result<void> write_ended_tokens_mark(const std::filesystem::path& database, const std::string& name);

// Removes the mark. Only once what it ends is on disk: the row's delete, or a write that replaced
// the row, committed with a sync.
void remove_ended_tokens_mark(const std::filesystem::path& database);

// Where the mark could not be written, an update's restart hands it to the program it runs, in its
// environment; the new program takes it at its start, before anything reads the set.
void hand_over_ended_tokens_mark(const std::string& name);
std::optional<std::string> take_handed_over_ended_tokens_mark();

}  // namespace nuvari
