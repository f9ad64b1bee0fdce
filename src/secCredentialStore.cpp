// The credential store: lookup with repair of damaged entries, save, remove
// and remove all, and the password object that opens its blob at first use.
#include "secCredentialStore.h"

#include <rapidjson/document.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "exceptions.h"
#include "platform/userDataProtection.h"
#include "r_mem.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {
namespace sec {

namespace {

// These names are part of the saved format, as is the text from keyText: with a changed one,
// lookup no longer finds entries saved before.
constexpr char hostsName[] = "hosts";
constexpr char userName[] = "user";
constexpr char passwordName[] = "pwd";
// Opened passwords are rounded up to this size, because protect() encrypts the buffer in whole
// 16-byte blocks.
constexpr std::size_t blockSize = 16;

// Plain bytes wiped before they are given back.
class PlainBytes {
public:
    explicit PlainBytes(std::size_t size) : bytes_(size, 0) {}
    ~PlainBytes() {
        // An empty vector may return a null data pointer, so there is nothing to hand to the wipe.
        if (!bytes_.empty()) R_MEM_cleanse(bytes_.data(), bytes_.size());
    }
    // Not copyable, so the plain bytes exist in one place and one destructor wipes them.
    PlainBytes(const PlainBytes&) = delete;
    PlainBytes& operator=(const PlainBytes&) = delete;
    std::uint8_t* data() { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Scope guard that calls protect() on a secret its user has already unprotected. It holds a
// reference, so the secret must outlive it. Unlike Unprotected, it does not open the secret
// itself.
class ProtectAgain {
public:
    explicit ProtectAgain(SensitiveString& secret) : secret_(secret) {}
    ~ProtectAgain() { secret_.protect(); }
    ProtectAgain(const ProtectAgain&) = delete;
    ProtectAgain& operator=(const ProtectAgain&) = delete;

private:
    SensitiveString& secret_;
};

bool removeIfPresent(rapidjson::Value& object, const char* name) {
    rapidjson::Value::MemberIterator member = object.FindMember(name);
    if (member == object.MemberEnd()) return false;
    object.RemoveMember(member);
    return true;
}

// Removes "user" and "pwd" from an entry; whether it held either.
bool removeCredentialMembers(rapidjson::Value& entry) {
    bool removed = false;
    // The call stands left of ||, so it runs even when "user" was already removed. The other way
    // round, short-circuiting would leave "pwd" in the entry.
    for (const char* name : {userName, passwordName}) removed = removeIfPresent(entry, name) || removed;
    return removed;
}

// The same, marking the document modified when it held either.
void removeCredentialMembers(rapidjson::Value& entry, Config::Transaction& transaction) {
    if (removeCredentialMembers(entry)) transaction.markModified();
}

// "hosts" as an object, or null when it is missing or the root is no object.
rapidjson::Value* findHosts(rapidjson::Document& document) {
    // RapidJSON's FindMember requires an object, so the root's type is tested first. The type of
    // "hosts" itself is not tested here; callers check IsObject() on the result.
    if (!document.IsObject()) return nullptr;
    rapidjson::Value::MemberIterator hosts = document.FindMember(hostsName);
    return hosts == document.MemberEnd() ? nullptr : &hosts->value;
}

// Lookup and removal treat a root that is no object as holding no credentials. Saving cannot do
// that, since it would have to replace the user's whole file, so it refuses.
void throwIfNotObjectRoot(const rapidjson::Document& document) {
    if (!document.IsObject()) {
        throw ClientException(
            "The credentials were not saved: the configuration file \"config.json\" does not hold a JSON object. "
            "It was left untouched; repair or remove it and try again.");
    }
}

}  // namespace

std::string protectData(const std::string& entropy, SensitiveString& password) {
    std::vector<std::uint8_t> blob;
    std::string reason;
    bool sealed = false;
    {
        password.unprotect();
        // Protected again on every way out of this scope.
        const ProtectAgain guard(password);
        // Points into the secret's own buffer, so it is readable just until the guard protects the
        // secret again. For the password "abc" four bytes are sealed: three characters and the
        // zero that unprotect() later demands at the end.
        const char* text = password.c_str();
        // The text and its terminating zero byte.
        sealed = platform::protectUserData(entropy, reinterpret_cast<const std::uint8_t*>(text), ::strlen(text) + 1,
                                           blob, reason);
    }
    // Tested after the scope has closed, so the password is already encrypted again when the
    // failure is traced and thrown.
    if (!sealed) {
        CLI_TRACE_ERROR("Sealing the password failed: " + reason);
        throw ClientException("The password cannot be saved: " + reason + ".");
    }
    return utils::toHex(blob.data(), blob.size());
}

// For "example.org" and 443 this gives "example.org:443". The text serves both as the member name
// under "hosts" and as the entropy of the sealed password, so a blob moved to another
// destination's entry is opened with different entropy than it was sealed with.
std::string CredentialStore::keyText(const std::string& address, std::uint16_t port) {
    return address + ":" + std::to_string(port);
}

// ---- the password object ----

CredentialStore::Impl::MySensitiveString::MySensitiveString(std::uint8_t* blob, std::size_t length,
                                                            const std::string& entropy)
    : blobLength_(length), entropy_(entropy) {
    char* begin = reinterpret_cast<char*>(blob);
    // assign() overwrites the caller's blob bytes and pads the content to whole blocks, which is
    // why blobLength_ keeps the exact length. A 200-byte blob occupies (200 + 1 + 15) / 16 * 16 =
    // 208 bytes in the buffer.
    assign(begin, begin + length);
}

// Works in two layers. The base class first decrypts the memory blocks; at the first use these
// hold the sealed blob, which is then opened and replaced by the password text. From then on the
// base class's decryption is all that is needed.
bool CredentialStore::Impl::MySensitiveString::unprotect() {
    SensitiveString::unprotect();
    if (decrypted_ || failed_) return true;
    // Sized by the blob, which is at least as long as its plain text. The destructor wipes these
    // bytes on the throwing path too.
    PlainBytes plain(blobLength_);
    std::size_t plainLength = 0;
    std::string reason;
    const bool opened =
        platform::unprotectUserData(entropy_, buffer_.data(), blobLength_, plain.data(), plainLength, reason);
    // A password holds no zero byte and ends with the stored one.
    if (!opened || plainLength == 0 || ::memchr(plain.data(), 0, plainLength) != plain.data() + plainLength - 1) {
        // The whole buffer is wiped before failed_ is set. After that the base class's protect()
        // does nothing and its unprotect() throws, so a later use fails as well instead of reading
        // the wiped bytes as an empty password.
        R_MEM_cleanse(buffer_.data(), buffer_.size());
        failed_ = true;
        const std::string cause = opened ? std::string("it is not a password") : reason;
        CLI_TRACE_ERROR("The saved password for " + entropy_ + " cannot be opened: " + cause);
        // The exception's text is the cause alone, which the caller shows.
        throw std::runtime_error(cause);
    }
    // Here plainLength already counts the terminating zero. An 8-character password gives 9 bytes
    // and one block of 16; 16 characters give 17 bytes and two blocks, 32.
    const std::size_t size = (plainLength + blockSize - 1) / blockSize * blockSize;
    // Shrinking a vector keeps its storage, so blob bytes beyond the new size would stay in
    // memory. The wipe therefore comes before the resize, while size() still covers them.
    R_MEM_cleanse(buffer_.data(), buffer_.size());
    // The plain text is never longer than the blob, so this only shrinks.
    buffer_.resize(size);
    ::memcpy(buffer_.data(), plain.data(), plainLength);
    // Without this flag the next unprotect() would treat the password text as a sealed blob and
    // fail.
    decrypted_ = true;
    return true;
}

std::unique_ptr<CredentialStore::Impl::MySensitiveString> CredentialStore::Impl::makeProtectedPassword(
    const std::string& entropy, const std::string& hexText) {
    // Malformed text throws here, before any password object exists. getCredentials handles that
    // as a damaged entry, unlike a well-formed blob that does not open.
    std::vector<std::uint8_t> bytes = utils::fromHex(hexText);
    std::unique_ptr<MySensitiveString> password(new MySensitiveString(bytes.data(), bytes.size(), entropy));
    return password;
}

// ---- lookup ----

CredentialStore::Credentials CredentialStore::Impl::getCredentials(Config::Transaction& transaction,
                                                                   const std::string& key) {
    // Returned unchanged, this means that nothing is saved: no user, a null password and
    // unreadable false.
    Credentials result;
    rapidjson::Document& document = transaction.document();
    rapidjson::Value* hosts = findHosts(document);
    if (hosts == nullptr) return result;
    if (!hosts->IsObject()) {
        CLI_TRACE_WARN("Wrong type for hosts. Removing node");
        // The pointer in hosts refers to the removed member from here on, so the function commits
        // and returns without using it again.
        document.RemoveMember(hostsName);
        transaction.markModified();
        transaction.commit();
        return result;
    }
    rapidjson::Value::MemberIterator entry = hosts->FindMember(key.c_str());
    if (entry == hosts->MemberEnd()) return result;
    if (!entry->value.IsObject()) {
        CLI_TRACE_WARN("Wrong type for hosts/" + key + ". Removing node");
        // Just this destination's member goes; the other entries under "hosts" stay.
        hosts->RemoveMember(entry);
        transaction.markModified();
        transaction.commit();
        return result;
    }
    rapidjson::Value& value = entry->value;
    rapidjson::Value::MemberIterator user = value.FindMember(userName);
    rapidjson::Value::MemberIterator password = value.FindMember(passwordName);
    // Both members must be present as strings. An entry with a user but no "pwd", or with a number
    // as "pwd", falls through to the removal at the end.
    if (user != value.MemberEnd() && password != value.MemberEnd() && user->value.IsString() &&
        password->value.IsString()) {
        // Declared outside the try block because the handler below names the user in its trace.
        const std::string storedUser(user->value.GetString(), user->value.GetStringLength());
        try {
            std::unique_ptr<MySensitiveString> protectedPassword =
                makeProtectedPassword(key, std::string(password->value.GetString(), password->value.GetStringLength()));
            // Opened now, so that a blob that does not open for this user,
            // machine and destination counts as no saved credentials rather
            // than as an empty password.
            try {
                protectedPassword->unprotect();
                // The object handed out holds the password text, encrypted in memory, and no
                // longer the blob.
                protectedPassword->protect();
            } catch (const std::runtime_error& e) {
                // The entry stays in the document and nothing is marked modified: the blob may be
                // intact and just not open in this environment. The user name is left empty in
                // this result.
                result.unreadable = true;
                result.unreadableCause = e.what();
                return result;
            }
            result.user = storedUser;
            result.password = std::move(protectedPassword);
            return result;
        } catch (const std::exception& e) {
            CLI_TRACE_ERROR("Failed to get credentials for " + key + " (user: " + storedUser + ") with: " + e.what());
            // Reached for instance when "pwd" is not hexadecimal text. No environment can open
            // such an entry, so both members are removed while its other members stay.
            removeCredentialMembers(value, transaction);
            transaction.commit();
            return Credentials();
        }
    }
    CLI_TRACE_WARN("Incomplete credentials for hosts/" + key + ". Removing them");
    // An entry that holds neither member, such as one with just a certificate thumbprint, comes
    // through here too. Nothing is removed from it then, so the transaction is not marked
    // modified.
    removeCredentialMembers(value, transaction);
    transaction.commit();
    return result;
}

CredentialStore::Credentials CredentialStore::getCredentials(const std::string& address, std::uint16_t port) {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    return Impl::getCredentials(*transaction, keyText(address, port));
}

// ---- save and remove ----

void CredentialStore::saveCredentials(const std::string& address, std::uint16_t port, const std::string& user,
                                      SensitiveString& password) {
    // A saved entry is used without asking: an empty one (or a user name of
    // blanks) would stand for the real credentials in every later run.
    if (utils::isBlank(user)) {
        throw ClientException(std::string("The credentials were not saved: the user name is ") +
                              (user.empty() ? "empty." : "blank."));
    }
    // empty() opens the secret for a moment and protects it again. Both input checks run before
    // the transaction is opened, so refused input does not touch the configuration.
    if (password.empty()) throw ClientException("The credentials were not saved: the password is empty.");
    const std::string key = keyText(address, port);
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    rapidjson::Document& document = transaction->document();
    // Must precede the FindMember calls below, which require an object.
    throwIfNotObjectRoot(document);
    // Sealed first: a failure leaves the document as it was.
    const std::string sealed = protectData(key, password);
    // Names and texts are copied with the document's allocator, because key and sealed are locals
    // and the document outlives this call.
    rapidjson::Document::AllocatorType& allocator = document.GetAllocator();

    rapidjson::Value::MemberIterator hosts = document.FindMember(hostsName);
    if (hosts != document.MemberEnd() && !hosts->value.IsObject()) {
        document.RemoveMember(hosts);
        transaction->markModified();
        // Removing the member invalidates the iterator. Setting it to the end sends a wrongly
        // typed "hosts" down the same path as a missing one, which creates a new object.
        hosts = document.MemberEnd();
    }
    if (hosts == document.MemberEnd()) {
        document.AddMember(rapidjson::Value(hostsName, allocator), rapidjson::Value(rapidjson::kObjectType), allocator);
        // AddMember may move the member array to new storage, so the new member is looked up
        // again.
        hosts = document.FindMember(hostsName);
    }
    rapidjson::Value& hostsObject = hosts->value;
    rapidjson::Value::MemberIterator entry = hostsObject.FindMember(key.c_str());
    if (entry != hostsObject.MemberEnd() && !entry->value.IsObject()) {
        hostsObject.RemoveMember(entry);
        transaction->markModified();
        // Same steps as for "hosts": drop a value of the wrong type, then let the next branch
        // create the entry.
        entry = hostsObject.MemberEnd();
    }
    if (entry == hostsObject.MemberEnd()) {
        hostsObject.AddMember(rapidjson::Value(key.c_str(), allocator), rapidjson::Value(rapidjson::kObjectType),
                              allocator);
        entry = hostsObject.FindMember(key.c_str());
    }
    rapidjson::Value& value = entry->value;
    // AddMember does not look for an existing name and would append a second "user". Removing
    // first keeps one of each name and leaves the entry's other members as they are.
    removeIfPresent(value, userName);
    value.AddMember(rapidjson::Value(userName, allocator), rapidjson::Value(user.c_str(), allocator), allocator);
    removeIfPresent(value, passwordName);
    value.AddMember(rapidjson::Value(passwordName, allocator), rapidjson::Value(sealed.c_str(), allocator), allocator);
    transaction->markModified();
    transaction->commit();
}

bool CredentialStore::removeCredentials(const std::string& address, std::uint16_t port) {
    const std::string key = keyText(address, port);
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    // The callback reports whether it changed the document, and that becomes the method's result.
    // A wrongly typed "hosts" or entry counts as nothing to remove and is left as it is.
    const bool removed = transaction->remove([&key](rapidjson::Document& document) {
        rapidjson::Value* hosts = findHosts(document);
        if (hosts == nullptr || !hosts->IsObject()) return false;
        rapidjson::Value::MemberIterator entry = hosts->FindMember(key.c_str());
        if (entry == hosts->MemberEnd() || !entry->value.IsObject()) return false;
        return removeCredentialMembers(entry->value);
    });
    transaction->commit();
    return removed;
}

void CredentialStore::removeAllCredentials() {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    transaction->remove([](rapidjson::Document& document) {
        rapidjson::Value* hosts = findHosts(document);
        if (hosts == nullptr) return false;
        // Unlike removeCredentials, this drops a "hosts" of the wrong type as a whole and reports
        // a change.
        if (!hosts->IsObject()) {
            document.RemoveMember(hostsName);
            return true;
        }
        bool removed = false;
        for (rapidjson::Value::MemberIterator entry = hosts->MemberBegin(); entry != hosts->MemberEnd(); ++entry) {
            // The removal runs before ||, so an earlier success does not skip later entries.
            // Members are taken out of the entry and not out of "hosts", so the iterator stays
            // valid; an emptied entry remains as an empty object.
            if (entry->value.IsObject()) removed = removeCredentialMembers(entry->value) || removed;
        }
        return removed;
    });
    transaction->commit();
}

}  // namespace sec
}  // namespace cli
