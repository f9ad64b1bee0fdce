// The certificate store: server certificates the user accepted and stored in
// config.json ("certificates"), the thumbprint accepted per destination
// ("hosts"), and the decision on a server certificate under the connection's
// validation policy (accept, reject, store, or ask the user).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cliConfig.h"
#include "httpConnectionData.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_time.h"

namespace cli {

class CliInputStream;
class CliPrintStream;
class ModelDefinitionObserver;

namespace sec {

class CertificateStore {
public:
    class Certificate {
    public:
        // Reads the details of `cert`; with `owns` the certificate deletes it.
        Certificate(CertificateStore& store, R_CERT* cert, bool owns, int id = 0);
        Certificate(Certificate&& other) noexcept;
        Certificate& operator=(Certificate&&) = delete;
        Certificate(const Certificate&) = delete;
        Certificate& operator=(const Certificate&) = delete;
        ~Certificate();

        // A copy with its own toolkit certificate.
        Certificate duplicate() const;
        std::shared_ptr<const Certificate> duplicateShared() const;

        R_CERT* cert() const { return cert_; }
        int id() const { return id_; }
        void setId(int id) { id_ = id; }
        const std::string& thumbprint() const { return thumbprint_; }
        const std::string& serialNumber() const { return serialNumber_; }
        const std::string& issuer() const { return issuer_; }
        const std::string& subject() const { return subject_; }
        const std::string& validFrom() const { return validFrom_; }
        const std::string& validTo() const { return validTo_; }
        // The validity period in seconds since 1970 (false when unreadable).
        bool validity(std::int64_t& notBefore, std::int64_t& notAfter) const;
        bool sameAs(const Certificate& other) const;

    private:
        void readDetails();

        CertificateStore& store_;
        R_CERT* cert_;
        bool owns_;
        int id_;
        std::string serialNumber_, issuer_, subject_, validFrom_, validTo_, thumbprint_;
        bool hasValidity_ = false;
        std::int64_t notBefore_ = 0, notAfter_ = 0;
    };
    using CertificatePtr = std::shared_ptr<const Certificate>;

    // The list goes to `output`, the question to `prompts` (null: `output`),
    // notes on what -ssl store changed to `notices` (null: `prompts`).
    CertificateStore(R_LIB_CTX* libraryContext, Config::TransactionSlot& slot, CliInputStream& input,
                     CliPrintStream& output, CliPrintStream* prompts = nullptr, CliPrintStream* notices = nullptr);
    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // The decision on `cert` (borrowed) presented by the server the transfer
    // is connected to, `destination` being its "address:port" key. None
    // rejects; an accepted result owns a duplicate. `previous` is the one
    // accepted before during this request. `peerHost` is the name or address the
    // connection went to (empty: not known), which the question warns about
    // when the certificate does not carry it.
    CertificatePtr validate(HttpConnectionData::ValidationPolicy policy, const std::string& destination, R_CERT* cert,
                            const CertificatePtr& previous, const std::string& peerHost = std::string());
    // Why the last validate rejected the certificate: a "Cause: ..." text
    // for the user (empty after an accepted one).
    const std::string& refusal() const { return refusal_; }

    void list();
    void clear();
    void remove(int id, bool keepHosts);

    void printCertificate(const Certificate& certificate, ModelDefinitionObserver& out,
                          const std::string& oldThumbprint) const;

    // The destination key of an address and a port.
    static std::string destinationKey(const std::string& address, long port);

private:
    enum class Finding { known, unknown, changed, conflicting };

    void load();
    void loadHosts(rapidjson::Document& document, bool& modified);
    Certificate parseCertificateEntry(const rapidjson::Value& entry);
    R_CERT* readPem(const std::vector<std::string>& lines);
    std::vector<std::string> writePem(R_CERT* cert) const;
    void appendCertificate(rapidjson::Document& document, const Certificate& certificate, int id);
    void setHostThumbprint(rapidjson::Document& document, const std::string& key, const std::string& thumbprint);
    bool removeInDocument(rapidjson::Document& document, int id, bool keepHosts);
    void removeHostsOf(rapidjson::Document& document, const std::string& thumbprint);
    // Certificates removed by the user, as a document that may number them
    // otherwise (the backup) names them: by their thumbprints and PEM lines.
    struct Removed {
        std::vector<std::string> thumbprints;
        std::vector<std::vector<std::string>> lines;
    };
    Removed certificatesWithId(const rapidjson::Document& document, int id) const;
    // Takes those certificates (and, unless `keepHosts`, the host thumbprints
    // naming them) out of `document`; whether it held any.
    bool removeFromDocument(rapidjson::Document& document, const Removed& removed, bool keepHosts);
    void storePath(Finding finding, int conflictingId, const std::string& key, const Certificate& server);
    CertificatePtr ask(Finding finding, int conflictingId, const std::string& key, const Certificate& server,
                       const std::string& oldThumbprint, const std::string& host);
    // Rejects: keeps `cause` as the refusal and returns none.
    CertificatePtr refuse(const std::string& cause);
    // The warnings above the question: a certificate out of its validity
    // period, one that does not name `host`, one that replaced the stored one.
    void printWarnings(Finding finding, const std::string& key, const Certificate& server, const std::string& host);

    R_LIB_CTX* timeContext_ = nullptr;
    R_CERT_CTX* certificateContext_ = nullptr;
    R_TIME* time_ = nullptr;
    Config::TransactionSlot& slot_;
    CliInputStream& input_;
    CliPrintStream& output_;
    CliPrintStream& prompts_;
    CliPrintStream& notices_;
    std::string refusal_;
    int highestId_ = 0;
    std::map<std::string, Certificate> certificates_;
    std::map<std::string, std::string> hosts_;
};

}  // namespace sec
}  // namespace cli
