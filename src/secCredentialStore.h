// The credential store: a user name and a protected password saved per
// destination in the "hosts" object of config.json, so that later runs need
// neither -user nor -password.
//
// Each member of "hosts" is keyed "<address>:<port>"; its "user" is the user
// name and its "pwd" the password sealed for the current user with the key
// text as associated data, in hexadecimal text ("0a 1b ..."). Other members of
// an entry (the accepted certificate's thumbprint) are left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cliConfig.h"
#include "sensitiveString.h"

namespace cli {
namespace sec {

// Seals the password (its text and a terminating zero byte) under the
// entropy text and returns the blob as hexadecimal text. The password is
// protected again, also on failure. Throws std::runtime_error "CryptProtectData
// failed".
std::string protectData(const std::string& entropy, SensitiveString& password);

class CredentialStore {
public:
    class Impl;

    struct Credentials {
        Credentials() = default;
        Credentials(Credentials&&) = default;
        Credentials& operator=(Credentials&&) = default;

        // Empty when none is saved.
        std::string user;
        // Null when none is saved or the saved one cannot be opened.
        std::unique_ptr<SensitiveString> password;
        // An entry with a user and password was found, but the password does
        // not open for this user on this machine and destination.
        bool unreadable = false;
        // Why it does not open (the key file's state, a damaged blob), for
        // the user: it names no part of the password.
        std::string unreadableCause;
    };

    explicit CredentialStore(Config::TransactionSlot& slot) : slot_(slot) {}

    // The entry of address:port; damaged entries are repaired on the way.
    Credentials getCredentials(const std::string& address, std::uint16_t port);
    // -save_cred: replaces "user" and "pwd" of the entry. The password is sealed
    // before anything is changed; a failure leaves config.json as it was. An
    // empty user name or password is refused (ClientException), never saved.
    void saveCredentials(const std::string& address, std::uint16_t port, const std::string& user,
                         SensitiveString& password);
    // -remove_cred: true when "user" or "pwd" was removed.
    bool removeCredentials(const std::string& address, std::uint16_t port);
    // -remove_all_creds: removes "user" and "pwd" from every entry.
    void removeAllCredentials();

    static std::string keyText(const std::string& address, std::uint16_t port);

private:
    Config::TransactionSlot& slot_;
};

class CredentialStore::Impl {
public:
    // A sensitive string that starts out holding the sealed blob and opens it
    // at its first use. A blob that does not open wipes the string and fails
    // it: unprotect then throws, so no empty password is ever read from it.
    class MySensitiveString : public SensitiveString {
    public:
        MySensitiveString(std::uint8_t* blob, std::size_t length, const std::string& entropy);
        bool unprotect() override;

    private:
        bool decrypted_ = false;
        std::size_t blobLength_;
        std::string entropy_;
    };

    // Decodes the hexadecimal text (std::runtime_error "Unexpected char: "
    // on anything else) and builds the password object.
    static std::unique_ptr<MySensitiveString> makeProtectedPassword(const std::string& entropy,
                                                                    const std::string& hexText);
    static Credentials getCredentials(Config::Transaction& transaction, const std::string& key);
};

}  // namespace sec
}  // namespace cli
