// Stand-in for the user-bound data protection service: small secrets are
// sealed so that only the same user (on the same machine, where the machine
// can be told apart) can open them again.
//
// The user's master key is 32 random bytes in a key file of the user's own:
// "user.key" in the folder ".halvcmd-key" of the user's data folder, the
// folder mode 0700 and the file mode 0600, both created and opened without
// following symbolic links (nor waiting on what is no regular file), their
// owner and mode checked on every open. A new key is written beside the key
// file and moved into place whole; an empty key file holds no key and is made
// anew. The working key is derived from it with HKDF-SHA256, bound to the
// user id and, where it can be read, the machine id. A sealed blob is a
// version byte, a random 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag; the caller's entropy text is the additional authenticated
// data, so a blob opens only under the entropy it was sealed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {
namespace platform {

constexpr std::uint8_t userBlobVersion = 1;
constexpr std::size_t userBlobNonceSize = 12;
constexpr std::size_t userBlobTagSize = 16;
constexpr std::size_t userBlobOverhead = 1 + userBlobNonceSize + userBlobTagSize;
constexpr std::size_t userKeySize = 32;

inline constexpr char userKeyFolderName[] = ".halvcmd-key";
inline constexpr char userKeyFileName[] = "user.key";

// The key folder's path; empty when the user's data folder cannot be had.
std::string userKeyFolder();

// Seals `size` bytes under the user's key with `entropy` as associated data;
// the key file is created when there is none. False, with `reason` set and
// `blob` empty, when no key can be had or the encryption fails.
bool protectUserData(const std::string& entropy, const std::uint8_t* plain, std::size_t size,
                     std::vector<std::uint8_t>& blob, std::string& reason);

// Opens a blob sealed by protectUserData: writes the plain bytes to `plain`,
// which has room for `size` bytes, and their count to `plainSize`. The key
// file is never created here. False, with `reason` set and nothing left in
// `plain`, when the key file is missing or not the user's own and private,
// the blob is malformed, or it was sealed under another key or entropy.
bool unprotectUserData(const std::string& entropy, const std::uint8_t* blob, std::size_t size, std::uint8_t* plain,
                       std::size_t& plainSize, std::string& reason);

}  // namespace platform
}  // namespace cli
