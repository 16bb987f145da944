#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

// The low-level writes every writer of the program's files shares and the room
// left on a file system.
namespace quorlen {

// Writes all of size bytes to fd, retrying interrupted and short writes: 0, or
// the errno of the write that failed.
int write_fully(int fd, const void* data, std::size_t size);

// fsync(fd), retried when a signal interrupts it: 0 or its errno.
int flush_file(int fd);

// Bytes an unprivileged writer may still take on the file system of folder;
// none when that cannot be read.
std::optional<std::uint64_t> free_storage_bytes(const std::filesystem::path& folder);

// Below this much free room a tool that failed writing into a folder is taken
// to have met a full disk: the part it wrote is still there, so the room left
// at its failure is about none.
inline constexpr std::uint64_t kNoRoomBytes = 1024 * 1024;

// Whether folder's file system has less than kNoRoomBytes left.
bool has_no_room(const std::filesystem::path& folder);

// Whether the file system of folder, or of its nearest folder that exists,
// has file entries (inodes) and none of them free: no file can be created
// there, whatever room it has.
bool has_no_free_entries(const std::filesystem::path& folder);

// The calls the test library's fault seam can fail: creating a file or
// folder, writing data (a copy included), flushing, renaming, and a step of
// the store.
enum class StorageCall { kCreate, kWrite, kFlush, kRename, kStoreStep };

// What a planted fault answers for the call that is about to be made (for a
// descriptor, on the file it names; for a rename, on its target): 0 to make
// the call, else the errno to fail it with. The writers call it just before
// the call. The program's own definitions always answer 0; only the test
// library (common/testing/storage_faults.h) replaces them, so the shipped
// program holds no seam.
int storage_fault(StorageCall call, const std::filesystem::path& path);
int storage_fault_fd(StorageCall call, int fd);

// What the file system of folder reports as free to an unprivileged writer;
// free_storage_bytes reads it, unless a test answers for it.
std::optional<std::uint64_t> measured_free_bytes(const std::filesystem::path& folder);

}  // namespace quorlen
