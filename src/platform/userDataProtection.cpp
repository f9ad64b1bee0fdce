#include "platform/userDataProtection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/knownFolder.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_res.h"
#include "r_skey.h"
#include "r_state.h"

namespace cli {
namespace platform {

namespace {

constexpr std::size_t workingKeySize = 32;
constexpr mode_t keyFolderMode = 0700;
constexpr mode_t keyFileMode = 0600;
// Group and others may do nothing with the key folder or file.
constexpr mode_t notOwnerBits = 077;
// A machine id is 32 hexadecimal digits; anything much longer is not one.
constexpr std::size_t machineIdLimit = 128;

const char hkdfSalt[] = "halvcmd user data protection";
const char* const machineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// A descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Bytes wiped before they are given back.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    ~SecretBytes() {
        if (!bytes_.empty()) R_MEM_cleanse(bytes_.data(), bytes_.size());
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

bool fillRandom(std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(data + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// Owner and mode of an open folder or file: the user's own, nothing for
// group or others.
bool privateToUser(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & notOwnerBits) == 0; }

// Why the key folder `folder` could not be opened (the open's `error`): a
// link or anything else that is no folder is named as what it is, not as the
// open's error.
std::string unopenedFolderReason(const std::string& folder, int error) {
    if (error == ENOENT) return "there is no key folder " + folder;
    struct stat st {};
    if ((error == ENOTDIR || error == ELOOP) && ::lstat(folder.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "the key folder " + folder + " is a symbolic link, which is not followed";
        if (!S_ISDIR(st.st_mode))
            return "the key folder " + folder + " is not a folder: it is " +
                   kindOfMode(static_cast<unsigned>(st.st_mode));
    }
    return "the key folder " + folder + " cannot be opened: " + std::strerror(error);
}

// The key folder, opened without following a link; created when asked.
int openKeyFolder(bool create, std::string& reason) {
    const std::string folder = userKeyFolder();
    if (folder.empty()) {
        reason = "the user's data folder cannot be found";
        return -1;
    }
    if (create && ::mkdir(folder.c_str(), keyFolderMode) == 0) {
        // The folder's own name is its parent's: until the parent is on the
        // disk, a power loss may take the folder, and the key made in it,
        // back while passwords sealed under that key stay in the settings.
        const std::string parent = folder.substr(0, folder.rfind('/'));
        const int error = syncFolder(parent.empty() ? std::string("/") : parent);
        if (error != 0) {
            ::rmdir(folder.c_str());
            reason = "the key folder's parent folder " + parent + " cannot be synced: " + std::strerror(error);
            return -1;
        }
    } else if (create && errno != EEXIST) {
        reason = "the key folder " + folder + " cannot be created: " + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        reason = unopenedFolderReason(folder, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !privateToUser(st)) {
        ::close(fd);
        reason = "the key folder " + folder + " is not private to this user";
        return -1;
    }
    return fd;
}

enum class KeyRead { ok, missing, refused };

// A stream closed on every way out.
struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

const char keyTemporaryName[] = "user.key.tmp";

std::string keyFilePath() { return userKeyFolder() + "/" + userKeyFileName; }

// The key file, opened as the settings are: without waiting (a named pipe
// planted there cannot hold the run) and without following a link.
KeyRead readKeyFile(int folder, std::uint8_t* key, std::string& reason) {
    int error = 0;
    const Stream file(openStreamAt(folder, userKeyFileName, OpenMode::read, 0, false, false, error));
    const std::string path = keyFilePath();
    if (!file) {
        if (error == ENOENT) {
            reason = "there is no key file";
            return KeyRead::missing;
        }
        reason = error == ELOOP ? "the key file " + path + " is a symbolic link, which is not followed"
                                : "the key file " + path + " cannot be opened: " + std::strerror(error);
        return KeyRead::refused;
    }
    const int descriptor = ::fileno(file.get());
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) {
        reason = "the key file " + path + " cannot be examined: " + std::strerror(errno);
        return KeyRead::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        reason =
            "the key file " + path + " is not a regular file: it is " + kindOfMode(static_cast<unsigned>(st.st_mode));
        return KeyRead::refused;
    }
    if (st.st_uid != ::geteuid()) {
        reason = "the key file " + path + " belongs to another user";
        return KeyRead::refused;
    }
    if (!privateToUser(st)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = "the key file " + path + " may be read or written by other users (mode " + mode +
                 "); it should have mode 0600";
        return KeyRead::refused;
    }
    // A file made and never written (a run stopped before it wrote the key)
    // protected nothing: an empty file counts as none.
    if (st.st_size == 0) {
        reason = "the key file " + path + " is empty: it holds no key";
        return KeyRead::missing;
    }
    if (st.st_size != static_cast<off_t>(userKeySize)) {
        reason = "the key file " + path + " is damaged: it holds " + std::to_string(st.st_size) +
                 " bytes, not a key of " + std::to_string(userKeySize);
        return KeyRead::refused;
    }
    // Read by the descriptor: no copy of the key stays in a stream's buffer.
    std::size_t done = 0;
    while (done < userKeySize) {
        const ssize_t got = ::read(descriptor, key + done, userKeySize - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            R_MEM_cleanse(key, userKeySize);
            reason = "the key file " + path + " cannot be read";
            return KeyRead::refused;
        }
        done += static_cast<std::size_t>(got);
    }
    return KeyRead::ok;
}

// Writes the key into a new file beside the key file, under a name of its
// own, and moves it into place whole, as the settings are written: a run
// stopped at any moment leaves the key file as it was (none, or an empty
// one) or holding the whole key. The caller holds the folder's lock, so the
// temporary name is this run's alone.
bool writeKeyFile(int folder, const std::uint8_t* key, std::string& reason) {
    int error = deleteFileAt(folder, keyTemporaryName);
    if (error != 0 && error != ENOENT) {
        reason = "the key file cannot be written: " + std::string(keyTemporaryName) +
                 " cannot be removed: " + std::strerror(error);
        return false;
    }
    Stream file(openStreamAt(folder, keyTemporaryName, OpenMode::createNew, keyFileMode, true, false, error));
    if (!file) {
        reason = std::string("the key file cannot be created: ") + std::strerror(error);
        return false;
    }
    // Written by the descriptor: no copy of the key stays in a stream's buffer.
    std::size_t done = 0;
    while (done < userKeySize && error == 0) {
        const ssize_t wrote = ::write(::fileno(file.get()), key + done, userKeySize - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) error = wrote < 0 ? errno : EIO;
        if (wrote > 0) done += static_cast<std::size_t>(wrote);
    }
    if (error == 0) error = syncStream(file.get());
    // Closed before it is moved: the open's lock goes with it.
    if (std::fclose(file.release()) != 0 && error == 0) error = errno;
    if (error == 0) error = moveReplaceAt(folder, keyTemporaryName, userKeyFileName);
    if (error != 0) {
        deleteFileAt(folder, keyTemporaryName);
        reason = std::string("the key file cannot be written: ") + std::strerror(error);
        return false;
    }
    // The new name is the folder's: until the folder is on the disk, a power
    // loss may take the key back while passwords sealed under it stay.
    if (::fsync(folder) != 0) {
        reason = std::string("the key file's folder cannot be synced: ") + std::strerror(errno);
        // No key stays that a power loss may take back: the next save makes
        // one anew (and syncs it) before it seals anything under it.
        deleteFileAt(folder, userKeyFileName);
        return false;
    }
    return true;
}

// A new key in a new key file, unless another run made one meanwhile (then
// that one is read). Runs that make one take the key folder's lock in turn,
// so that no key another run saved a password under is ever replaced.
bool createKeyFile(int folder, std::uint8_t* key, std::string& reason) {
    const int error = lockExclusive(folder);
    if (error != 0) {
        reason = std::string("the key folder cannot be locked: ") + std::strerror(error);
        return false;
    }
    const KeyRead again = readKeyFile(folder, key, reason);
    if (again != KeyRead::missing) return again == KeyRead::ok;
    if (!fillRandom(key, userKeySize)) {
        reason = "no random bytes for a new key";
        return false;
    }
    if (writeKeyFile(folder, key, reason)) return true;
    R_MEM_cleanse(key, userKeySize);
    return false;
}

bool loadUserKey(bool create, std::uint8_t* key, std::string& reason) {
    // The folder's descriptor holds its lock, if one is taken, until it closes.
    const Descriptor folder(openKeyFolder(create, reason));
    if (folder.get() < 0) return false;
    const KeyRead read = readKeyFile(folder.get(), key, reason);
    if (read == KeyRead::ok) return true;
    if (read == KeyRead::refused || !create) return false;
    return createKeyFile(folder.get(), key, reason);
}

std::string machineId() {
    for (const char* path : machineIdFiles) {
        const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (file.get() < 0) continue;
        char text[machineIdLimit];
        const ssize_t got = ::read(file.get(), text, sizeof text);
        if (got <= 0) continue;
        std::string id(text, static_cast<std::size_t>(got));
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) id.pop_back();
        if (!id.empty()) return id;
    }
    return std::string();
}

// The toolkit objects of one operation, released on every way out.
class Crypto {
public:
    ~Crypto() {
        R_SKEY_free(key);
        R_CR_free(cipher);
        R_CR_free(kdf);
        R_CR_CTX_free(context);
        R_LIB_CTX_delete(library);
    }

    bool start(std::string& reason) {
        const int state = R_STATE_init_defaults();
        if ((state != 0 && state != R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED) ||
            R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &library) != 0 ||
            R_CR_CTX_new_ef(library, nullptr, &context) != 0) {
            reason = "the crypto library cannot be started";
            return false;
        }
        return true;
    }

    // HKDF-SHA256 from the user's key to the working key, bound to this user
    // and machine.
    bool deriveWorkingKey(std::uint8_t* userKey, std::uint8_t* working, std::string& reason) {
        std::string info = "uid:" + std::to_string(::geteuid()) + "\nmachine:" + machineId();
        R_ITEM secret = {static_cast<unsigned int>(userKeySize), userKey};
        R_ITEM salt = {static_cast<unsigned int>(sizeof hkdfSalt - 1),
                       reinterpret_cast<unsigned char*>(const_cast<char*>(hkdfSalt))};
        R_ITEM infoItem = {static_cast<unsigned int>(info.size()), reinterpret_cast<unsigned char*>(&info[0])};
        if (R_CR_new(context, R_CR_CLASS_KDF, R_CR_ID_KDF_HKDF_HMAC_SHA256, 0, &kdf) != 0 ||
            R_CR_set_info(kdf, R_CR_INFO_ID_KDF_SECRET, &secret) != 0 ||
            R_CR_set_info(kdf, R_CR_INFO_ID_KDF_SALT, &salt) != 0 ||
            R_CR_set_info(kdf, R_CR_INFO_ID_KDF_INFO, &infoItem) != 0 ||
            R_CR_kdf_generate(kdf, static_cast<unsigned int>(workingKeySize), working) != 0) {
            reason = "the working key cannot be derived";
            return false;
        }
        return true;
    }

    // AES-256-GCM under `working` with `nonce`, the entropy as associated data.
    bool startCipher(std::uint8_t* working, const std::uint8_t* nonce, const std::string& entropy, bool encrypt,
                     std::string& reason) {
        R_ITEM keyItem = {static_cast<unsigned int>(workingKeySize), working};
        R_ITEM iv = {static_cast<unsigned int>(userBlobNonceSize), const_cast<std::uint8_t*>(nonce)};
        std::string aad = entropy;
        R_ITEM aadItem = {static_cast<unsigned int>(aad.size()),
                          aad.empty() ? nullptr : reinterpret_cast<unsigned char*>(&aad[0])};
        if (R_CR_new(context, R_CR_CLASS_CIPHER, R_CR_ID_AES_256_GCM, 0, &cipher) != 0 ||
            R_SKEY_new_ef(library, nullptr, 0, &keyItem, &key) != 0 ||
            (encrypt ? R_CR_cipher_encrypt_init(cipher, key, &iv) : R_CR_cipher_decrypt_init(cipher, key, &iv)) != 0 ||
            (!aad.empty() && R_CR_set_info(cipher, R_CR_INFO_ID_CIPHER_AAD, &aadItem) != 0)) {
            reason = "the cipher cannot be started";
            return false;
        }
        return true;
    }

    R_LIB_CTX* library = nullptr;
    R_CR_CTX* context = nullptr;
    R_CR* kdf = nullptr;
    R_CR* cipher = nullptr;
    R_SKEY* key = nullptr;
};

// Runs the started cipher over `size` bytes into `out` (room for `room`);
// the written count goes to `written`.
bool runCipher(R_CR* cipher, const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t room,
               std::size_t& written) {
    unsigned int length = static_cast<unsigned int>(room);
    if (size != 0 && R_CR_cipher_update(cipher, in, static_cast<unsigned int>(size), out, &length) != 0) return false;
    written = length;
    length = static_cast<unsigned int>(room - written);
    if (R_CR_cipher_final(cipher, out + written, &length) != 0) return false;
    written += length;
    return true;
}

}  // namespace

std::string userKeyFolder() {
    const std::string data = localAppDataFolder();
    if (data.empty()) return std::string();
    return data + "/" + userKeyFolderName;
}

bool protectUserData(const std::string& entropy, const std::uint8_t* plain, std::size_t size,
                     std::vector<std::uint8_t>& blob, std::string& reason) {
    blob.clear();
    // Blobs hold passwords; their lengths stay far below what 32-bit counts hold.
    if (size > 0xFFFFu) {
        reason = "the data is too long";
        return false;
    }
    SecretBytes userKey(userKeySize);
    SecretBytes working(workingKeySize);
    Crypto crypto;
    if (!loadUserKey(true, userKey.data(), reason) || !crypto.start(reason) ||
        !crypto.deriveWorkingKey(userKey.data(), working.data(), reason)) {
        return false;
    }
    std::vector<std::uint8_t> sealed(userBlobOverhead + size + userBlobTagSize, 0);
    sealed[0] = userBlobVersion;
    std::uint8_t* nonce = sealed.data() + 1;
    if (!fillRandom(nonce, userBlobNonceSize)) {
        reason = "no random bytes for a nonce";
        return false;
    }
    std::uint8_t* body = nonce + userBlobNonceSize;
    const std::size_t room = sealed.size() - 1 - userBlobNonceSize;
    std::size_t written = 0;
    R_ITEM tag = {0, nullptr};
    if (!crypto.startCipher(working.data(), nonce, entropy, true, reason) ||
        !runCipher(crypto.cipher, plain, size, body, room, written) || written != size ||
        R_CR_get_info(crypto.cipher, R_CR_INFO_ID_CIPHER_TAG, &tag) != 0 || tag.len != userBlobTagSize) {
        if (reason.empty()) reason = "the encryption failed";
        return false;
    }
    std::memcpy(body + size, tag.data, userBlobTagSize);
    sealed.resize(userBlobOverhead + size);
    blob.swap(sealed);
    return true;
}

bool unprotectUserData(const std::string& entropy, const std::uint8_t* blob, std::size_t size, std::uint8_t* plain,
                       std::size_t& plainSize, std::string& reason) {
    plainSize = 0;
    if (size < userBlobOverhead || blob[0] != userBlobVersion) {
        reason = "the blob is not one of this version";
        return false;
    }
    const std::size_t textSize = size - userBlobOverhead;
    SecretBytes userKey(userKeySize);
    SecretBytes working(workingKeySize);
    Crypto crypto;
    if (!loadUserKey(false, userKey.data(), reason) || !crypto.start(reason) ||
        !crypto.deriveWorkingKey(userKey.data(), working.data(), reason)) {
        return false;
    }
    const std::uint8_t* nonce = blob + 1;
    const std::uint8_t* text = nonce + userBlobNonceSize;
    R_ITEM tag = {static_cast<unsigned int>(userBlobTagSize), const_cast<std::uint8_t*>(text + textSize)};
    // Room for what the cipher may hold back until its final step.
    SecretBytes out(textSize + userBlobTagSize);
    std::size_t written = 0;
    if (!crypto.startCipher(working.data(), nonce, entropy, false, reason) ||
        R_CR_set_info(crypto.cipher, R_CR_INFO_ID_CIPHER_TAG, &tag) != 0 ||
        !runCipher(crypto.cipher, text, textSize, out.data(), out.size(), written) || written != textSize) {
        if (reason.empty()) reason = "the blob does not belong to this user, machine and destination";
        return false;
    }
    if (textSize != 0) std::memcpy(plain, out.data(), textSize);
    plainSize = textSize;
    return true;
}

}  // namespace platform
}  // namespace cli
