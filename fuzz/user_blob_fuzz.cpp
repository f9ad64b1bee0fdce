// Fuzz target for the reader of sealed user blobs (the saved passwords of
// config.json): the version byte, the nonce, the ciphertext and its tag.
//
// Input: the first byte picks the mode. Mode 0 reads the rest as a whole
// blob. Otherwise the rest is XORed into a blob sealed at start-up (cut or
// padded with zeros to the input's length), so that every change of a valid
// blob is tried.
//
// Invariants checked on every input:
// - a blob opens only when it is, byte for byte, the one that was sealed, and
//   then gives back exactly the sealed text;
// - a blob that does not open leaves nothing in the output buffer;
// - a blob never opens under another associated text.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/platform/userDataProtection.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const char kEntropy[] = "10.0.0.5:443";
const char kOtherEntropy[] = "10.0.0.5:444";
const char kText[] = "a saved password";

std::string& dataFolder() {
    static std::string folder;
    return folder;
}

void removeKey() {
    const std::string keyFolder = dataFolder() + "/" + cli::platform::userKeyFolderName;
    ::unlink((keyFolder + "/" + cli::platform::userKeyFileName).c_str());
    ::rmdir(keyFolder.c_str());
    ::rmdir(dataFolder().c_str());
}

std::vector<std::uint8_t>& sealedBlob() {
    static std::vector<std::uint8_t> blob;
    return blob;
}

bool open(const std::string& entropy, const std::vector<std::uint8_t>& blob, std::vector<std::uint8_t>& plain,
          std::size_t& plainSize) {
    std::string reason;
    plain.assign(blob.size() + 1, 0xA5);
    const std::uint8_t* data = blob.empty() ? plain.data() : blob.data();
    return cli::platform::unprotectUserData(entropy, data, blob.size(), plain.data(), plainSize, reason);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private data folder for the key of this run.
    char pattern[] = "/tmp/user_blob_fuzz_XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    check(folder != nullptr);
    ::setenv("XDG_DATA_HOME", folder, 1);
    dataFolder() = folder;
    std::atexit(removeKey);
    std::string reason;
    check(cli::platform::protectUserData(kEntropy, reinterpret_cast<const std::uint8_t*>(kText), sizeof kText,
                                         sealedBlob(), reason));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::vector<std::uint8_t>& sealed = sealedBlob();
    std::vector<std::uint8_t> blob;
    if (data[0] == 0) {
        blob.assign(data + 1, data + size);
    } else {
        blob.assign(size - 1, 0);
        for (std::size_t i = 0; i < blob.size(); ++i) {
            blob[i] = static_cast<std::uint8_t>((i < sealed.size() ? sealed[i] : 0) ^ data[1 + i]);
        }
    }
    std::vector<std::uint8_t> plain;
    std::size_t plainSize = 0;
    const bool opened = open(kEntropy, blob, plain, plainSize);
    check(opened == (blob == sealed));
    if (opened) {
        check(plainSize == sizeof kText && std::memcmp(plain.data(), kText, sizeof kText) == 0);
    } else {
        check(plainSize == 0);
        for (std::uint8_t byte : plain) check(byte == 0xA5);
    }
    check(!open(kOtherEntropy, blob, plain, plainSize) && plainSize == 0);
    return 0;
}
