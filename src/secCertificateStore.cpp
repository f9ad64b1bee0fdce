/*
 * Decides whether a server's certificate is trusted, and keeps the trusted certificates and the
 * thumbprint recorded for a destination in a JSON settings document. Construction loads both into
 * certificates_ (by thumbprint) and hosts_ (by destination). validate compares a presented
 * certificate with them, and the policy turns the finding into an acceptance, a refusal, a
 * question or a new stored entry. Changes run inside a transaction on slot_: the document is
 * edited, marked modified and committed, and certificates_ is adjusted beside it. The toolkit
 * contexts and the shared time buffer are made before the first certificate is read and released
 * after the kept ones are gone.
 */
#include "secCertificateStore.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "cliInputStream.h"
#include "cliPrintStream.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionObserver.h"
#include "nvpFormatter.h"
#include "r_bio.h"
#include "r_cert.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_ssl.h"
#include "utilsDateTime.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {
namespace sec {

namespace {

// The buffer for a name doubles from 64 to 65536 bytes, so nameText makes at most 11 attempts.
constexpr unsigned int initialNameSize = 64;
constexpr unsigned int largestNameSize = 64 * 1024;
constexpr std::size_t pemPiece = 4096;
// R_BIO_printf formats through a 1024-byte buffer: a longer line would be cut.
constexpr std::size_t longestPemLine = 1022;
// The toolkit's seconds are taken as exactly eight bytes, most significant first; another length
// counts as an unreadable date.
constexpr std::size_t secondsSize = 8;
constexpr int styleWarning = 3;
constexpr int styleHighlight = 1;

// These names go into documents through rapidjson::StringRef, which keeps the pointer and copies
// nothing. They must therefore live as long as the documents that refer to them, which their
// static storage ensures.
const char certificatesMember[] = "certificates";
const char hostsMember[] = "hosts";
const char thumbprintMember[] = "thumbprint";
const char idMember[] = "id";
const char dataMember[] = "data";

// A toolkit name as text, growing the buffer while the toolkit asks for more.
std::string nameText(R_CERT* cert, int (*toString)(R_CERT*, unsigned int, char*)) {
    // A name that needs 100 bytes fails at 64 with the too-small status and is read at 128.
    // Another error, or a name too long for the largest buffer, gives an empty text and not an
    // exception, so a certificate with an unreadable name can still be used.
    for (unsigned int size = initialNameSize; size <= largestNameSize; size *= 2) {
        std::string buffer(size, '\0');
        const int status = toString(cert, size, &buffer[0]);
        if (status == R_ERROR_BUFFER_TOO_SMALL) continue;
        if (status != R_ERROR_NONE) return std::string();
        // The buffer is longer than the name, so it is cut at the first null byte; otherwise the
        // padding would become part of the text.
        buffer.resize(std::char_traits<char>::length(buffer.c_str()));
        return buffer;
    }
    return std::string();
}

// Frees the BIO on each way out of readPem and writePem, their exceptions included.
struct BioGuard {
    R_BIO* bio = nullptr;
    ~BioGuard() {
        if (bio != nullptr) R_BIO_free(bio);
    }
};

// IsInt holds for integers that fit in an int: 7 passes, while 2147483648 and 7.0 do not.
bool isInt32(const rapidjson::Value& v) { return v.IsInt(); }

const char refusedAtQuestion[] = "Cause: the certificate was refused at the question.";

// The thumbprint stored for a destination and the one its server presented,
// one line each.
std::string thumbprintLines(const std::string& stored, const std::string& presented) {
    return "  stored thumbprint:    " + stored + "\n  presented thumbprint: " + presented;
}

}  // namespace

// ---- Certificate -----------------------------------------------------------

CertificateStore::Certificate::Certificate(CertificateStore& store, R_CERT* cert, bool owns, int id)
    : store_(store), cert_(cert), owns_(owns), id_(id) {
    // A destructor does not run for an object whose constructor throws, so an owned handle is
    // released here. A caller that passes owns as true has therefore given the handle away even
    // when construction fails.
    try {
        readDetails();
    } catch (...) {
        if (owns_) R_CERT_delete(cert_);
        throw;
    }
}

// The source keeps its pointer but gives up ownership, so the handle is deleted once however often
// the certificate is moved into and out of containers.
CertificateStore::Certificate::Certificate(Certificate&& other) noexcept
    : store_(other.store_),
      cert_(other.cert_),
      owns_(other.owns_),
      id_(other.id_),
      serialNumber_(std::move(other.serialNumber_)),
      issuer_(std::move(other.issuer_)),
      subject_(std::move(other.subject_)),
      validFrom_(std::move(other.validFrom_)),
      validTo_(std::move(other.validTo_)),
      thumbprint_(std::move(other.thumbprint_)),
      hasValidity_(other.hasValidity_),
      notBefore_(other.notBefore_),
      notAfter_(other.notAfter_) {
    other.owns_ = false;
}

// A borrowed handle, such as the one validate wraps, is left to whoever passed it in.
CertificateStore::Certificate::~Certificate() {
    if (owns_ && cert_ != nullptr) R_CERT_delete(cert_);
}

// The result owns a handle of its own and keeps this id. Its details are read again by the
// constructor, so this can also throw when the fingerprint cannot be had.
CertificateStore::Certificate CertificateStore::Certificate::duplicate() const {
    R_CERT* copy = nullptr;
    if (R_CERT_dup(cert_, 0, &copy) != R_ERROR_NONE || copy == nullptr)
        throw std::runtime_error("Failed to duplicate the certificate");
    return Certificate(store_, copy, true, id_);
}

CertificateStore::CertificatePtr CertificateStore::Certificate::duplicateShared() const {
    return std::make_shared<const Certificate>(duplicate());
}

// Both times are written even when the result is false, and they mean something only when it is
// true: one unreadable date is enough to make the pair unusable.
bool CertificateStore::Certificate::validity(std::int64_t& notBefore, std::int64_t& notAfter) const {
    notBefore = notBefore_;
    notAfter = notAfter_;
    return hasValidity_;
}

// Compares the certificates themselves and not their thumbprints. This is how validate tells a
// known certificate from a different one that has the same SHA-1 thumbprint.
bool CertificateStore::Certificate::sameAs(const Certificate& other) const {
    return R_CERT_is_equal(cert_, other.cert_) == 1;
}

// Serial number, names and dates may fail and are then left empty. The fingerprint may not: it is
// the key of certificates_ and what host entries refer to, so its failure throws and the
// certificate is not built.
void CertificateStore::Certificate::readDetails() {
    R_ITEM serial{};
    if (R_CERT_get_info(cert_, R_CERT_INFO_SERIAL, &serial) == R_ERROR_NONE && serial.data != nullptr)
        serialNumber_ = utils::toHex(serial.data, serial.len);
    issuer_ = utils::visibleText(nameText(cert_, R_CERT_issuer_to_string));
    subject_ = utils::visibleText(nameText(cert_, R_CERT_subject_to_string));
    int datesRead = 0;
    // Both dates pass through the store's one time buffer, so each is exported before the next is
    // read. On failure the text is empty, the seconds stay untouched and datesRead does not grow.
    auto dateOf = [this, &datesRead](int (*get)(R_CERT*, R_TIME*), std::int64_t& seconds) {
        unsigned char bytes[secondsSize];
        unsigned int length = 0;
        if (store_.time_ == nullptr || get(cert_, store_.time_) != R_ERROR_NONE ||
            R_TIME_export(store_.time_, R_TIME_FMT_SECONDS, bytes, &length, sizeof bytes) != R_ERROR_NONE ||
            length != secondsSize)
            return std::string();
        // Builds the number from the highest byte down: 00 00 00 00 65 00 00 00 gives 0x65000000,
        // which is 1694498816 seconds. The later cast to a signed type lets a pattern with the top
        // bit set stand for a negative time.
        std::uint64_t value = 0;
        for (unsigned char b : bytes) value = (value << 8) | b;
        tz::utc_datetime_t when;
        when.seconds = static_cast<std::int64_t>(value);
        seconds = when.seconds;
        ++datesRead;
        return tz::formatLocal(when);
    };
    validFrom_ = dateOf(R_CERT_get_not_before, notBefore_);
    validTo_ = dateOf(R_CERT_get_not_after, notAfter_);
    // printWarnings makes its expiry checks only when both ends of the period are known.
    hasValidity_ = datesRead == 2;
    unsigned int length = 0;
    // The first call has no buffer and only asks for the length; the second fills a buffer of that
    // size. A SHA-1 fingerprint has 20 bytes, and the length reported by the second call is the
    // one turned into text.
    int status = R_CERT_get_fingerprint(cert_, R_CR_ID_SHA1, 0, nullptr, &length);
    if (status != R_ERROR_NONE)
        throw std::runtime_error("Failed to get fingerprint length with: " + std::to_string(status));
    std::vector<std::uint8_t> digest(length);
    status = R_CERT_get_fingerprint(cert_, R_CR_ID_SHA1, length, digest.data(), &length);
    if (status != R_ERROR_NONE) throw std::runtime_error("Failed to get fingerprint with: " + std::to_string(status));
    thumbprint_ = utils::toHex(digest.data(), length);
}

// ---- the store -------------------------------------------------------------

CertificateStore::CertificateStore(R_LIB_CTX* libraryContext, Config::TransactionSlot& slot, CliInputStream& input,
                                   CliPrintStream& output, CliPrintStream* prompts, CliPrintStream* notices)
    : slot_(slot),
      input_(input),
      output_(output),
      prompts_(prompts != nullptr ? *prompts : output),
      notices_(notices != nullptr ? *notices : prompts_) {
    CLI_TRACE_SCOPE();
    try {
        if (R_TIME_CTX_new(libraryContext, 0, &timeContext_) != R_ERROR_NONE)
            throw std::runtime_error("Failed to initialize ORVEX time library");
        if (R_CERT_CTX_new(libraryContext, 0, 0, &certificateContext_) != R_ERROR_NONE)
            throw std::runtime_error("Failed to initialize ORVEX certificate library");
        if (R_TIME_new(timeContext_, &time_) != R_ERROR_NONE)
            throw std::runtime_error("Failed to initialize ORVEX time buffer");
        // Loading comes last because it reads certificates through certificateContext_ and their
        // dates through time_.
        load();
    } catch (...) {
        // The destructor does not run when construction fails, so its release order is repeated
        // here. Pointers not yet set are skipped, whichever step failed.
        certificates_.clear();
        if (time_ != nullptr) R_TIME_delete(time_);
        if (certificateContext_ != nullptr) R_CERT_CTX_delete(certificateContext_);
        if (timeContext_ != nullptr) R_LIB_CTX_release(timeContext_);
        throw;
    }
}

// The certificates are cleared by hand because the map itself would be destroyed only after this
// body, when the context their handles were read with is already released.
CertificateStore::~CertificateStore() {
    certificates_.clear();
    if (time_ != nullptr) R_TIME_delete(time_);
    if (certificateContext_ != nullptr) R_CERT_CTX_delete(certificateContext_);
    if (timeContext_ != nullptr) R_LIB_CTX_release(timeContext_);
}

// An address of localhost with port 443 gives localhost:443, so two ports of one address are
// separate destinations with their own thumbprints.
std::string CertificateStore::destinationKey(const std::string& address, long port) {
    return address + ":" + std::to_string(port);
}

// Puts the stored lines back together as PEM text in a memory BIO and parses that. The returned
// handle belongs to the caller, and parseCertificateEntry gives it to an owning Certificate at
// once.
R_CERT* CertificateStore::readPem(const std::vector<std::string>& lines) {
    BioGuard bio;
    bio.bio = R_BIO_new_mem();
    if (bio.bio == nullptr) throw std::runtime_error("Failed to allocate BIO");
    for (const std::string& line : lines) {
        // a line that would be cut is damaged data, not a certificate
        if (line.size() > longestPemLine || line.find('\0') != std::string::npos)
            throw std::runtime_error("Failed to read certificate data");
        // The longest allowed line has 1022 characters, which with the newline and the closing
        // null byte fill 1024 exactly. A null byte inside a line would end the %s early, which is
        // why such lines are turned away above.
        if (R_BIO_printf(bio.bio, "%s\n", line.c_str()) < 0)
            throw std::runtime_error("Failed to read certificate data");
    }
    R_CERT* cert = nullptr;
    if (R_CERT_read_bio(certificateContext_, bio.bio, R_CERT_TYPE_X509, R_CERT_FORMAT_PEM, &cert) != R_ERROR_NONE ||
        cert == nullptr)
        throw std::runtime_error("Failed to read certificate data");
    return cert;
}

// The reverse of readPem: the lines come back without their newlines, as the "data" array stores
// them.
std::vector<std::string> CertificateStore::writePem(R_CERT* cert) const {
    BioGuard bio;
    bio.bio = R_BIO_new_mem();
    if (bio.bio == nullptr) throw std::runtime_error("Failed to allocate BIO");
    if (R_CERT_write_bio(cert, bio.bio, R_CERT_FORMAT_PEM, nullptr) != R_ERROR_NONE)
        throw std::runtime_error("Failed to get certificate data");
    std::string text;
    char piece[pemPiece];
    for (;;) {
        // The text is read until nothing more comes, so pemPiece limits one read and not the size
        // of a certificate.
        const int n = R_BIO_read(bio.bio, piece, sizeof piece);
        if (n <= 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    // For "A\nB\n" the loop takes "A" at 0 and "B" at 2, then stops at 4, so the final newline
    // adds no empty line. A last line without a newline ends at the end of the text.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // An entry without lines could not be read back, so it is an error here, before anything
    // reaches the document.
    if (lines.empty()) throw std::runtime_error("Failed to get certificate data");
    return lines;
}

// Throws on the first thing that is not as expected. The callers treat that as a matter of one
// entry: load drops the entry, and removeFromDocument takes it as no match.
CertificateStore::Certificate CertificateStore::parseCertificateEntry(const rapidjson::Value& entry) {
    if (!entry.IsObject()) throw std::runtime_error("Expected certificate to be object");
    auto id = entry.FindMember(idMember);
    if (id == entry.MemberEnd()) throw std::runtime_error("Expected to find id in certificate");
    if (!isInt32(id->value)) throw std::runtime_error("Expected to find id in certificate to be integer");
    auto data = entry.FindMember(dataMember);
    if (data == entry.MemberEnd()) throw std::runtime_error("Expected to find data in certificate");
    if (!data->value.IsArray()) throw std::runtime_error("Expected to find data in certificate to be array");
    std::vector<std::string> lines;
    for (const auto& line : data->value.GetArray()) {
        if (!line.IsString()) throw std::runtime_error("Expected certificate data lines to be strings");
        // The explicit length keeps a null byte inside the string, so that readPem sees it and
        // refuses the line; a plain C string would be cut there unnoticed.
        lines.emplace_back(line.GetString(), line.GetStringLength());
    }
    return Certificate(*this, readPem(lines), true, id->value.GetInt());
}

// Fills the maps from the document and repairs what it cannot use. It adds to certificates_,
// hosts_ and highestId_ without resetting them, so a caller that loads again must empty them
// first, as storePath does.
void CertificateStore::load() {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    rapidjson::Document& document = transaction->document();
    if (!document.IsObject()) return;
    bool modified = false;
    auto certificates = document.FindMember(certificatesMember);
    if (certificates != document.MemberEnd()) {
        if (certificates->value.IsArray()) {
            std::vector<int> seen;
            rapidjson::Value& array = certificates->value;
            for (rapidjson::SizeType i = 0; i < array.Size();) {
                try {
                    Certificate certificate = parseCertificateEntry(array[i]);
                    // Ids must be unique because -cert removal and listing go by them. With 1, 3,
                    // 3, 4 the second 3 becomes 4, and the 4 after it, now taken, becomes 5; the
                    // first holder of an id keeps it.
                    if (std::find(seen.begin(), seen.end(), certificate.id()) != seen.end()) {
                        certificate.setId(highestId_ + 1);
                        // The new id is written to the document too, because removeInDocument
                        // looks for the same id in the map and in the document.
                        array[i][idMember].SetInt(certificate.id());
                        modified = true;
                    }
                    seen.push_back(certificate.id());
                    highestId_ = std::max(highestId_, certificate.id());
                    // A copy of the key, independent of the certificate that is moved into the map
                    // by the same call.
                    const std::string thumbprint = certificate.thumbprint();
                    certificates_.emplace(thumbprint, std::move(certificate));
                    ++i;
                } catch (const std::exception& e) {
                    CLI_TRACE_WARN(std::string("Failed to load certificate with: ") + e.what());
                    // Erasing moves the later entries down, so the index stays and the next pass
                    // reads the entry that slid into this place. One bad entry does not cost the
                    // others.
                    array.Erase(array.Begin() + i);
                    modified = true;
                }
            }
        } else {
            CLI_TRACE_WARN("Wrong type for certificates. Removing node");
            document.RemoveMember(certificates);
            modified = true;
        }
    }
    loadHosts(document, modified);
    // The repairs stay in this run's view: the transaction is not committed.
    if (modified) transaction->markModified();
}

// Entries without a thumbprint are passed over, and ones that are not objects are left in the
// document. A thumbprint is not checked against certificates_: validate later treats a recorded
// thumbprint without its certificate as unknown.
void CertificateStore::loadHosts(rapidjson::Document& document, bool& modified) {
    auto hosts = document.FindMember(hostsMember);
    if (hosts == document.MemberEnd()) return;
    if (!hosts->value.IsObject()) {
        CLI_TRACE_WARN("Wrong type for hosts. Removing node");
        document.RemoveMember(hosts);
        modified = true;
        return;
    }
    for (auto& entry : hosts->value.GetObject()) {
        if (!entry.value.IsObject()) {
            CLI_TRACE_WARN(std::string("Wrong type for host entry ") + entry.name.GetString() + ". Skipping it");
            continue;
        }
        auto thumbprint = entry.value.FindMember(thumbprintMember);
        if (thumbprint == entry.value.MemberEnd()) continue;
        if (!thumbprint->value.IsString()) {
            CLI_TRACE_WARN(std::string("Wrong type for the thumbprint of ") + entry.name.GetString() + ". Removing it");
            // This removes a member of the host's own object and not of the object being iterated,
            // so the loop may go on.
            entry.value.RemoveMember(thumbprint);
            modified = true;
            continue;
        }
        hosts_[std::string(entry.name.GetString(), entry.name.GetStringLength())] =
            std::string(thumbprint->value.GetString(), thumbprint->value.GetStringLength());
    }
}

// Adds an entry of the given id and the certificate's PEM lines, creating the root object or the
// array where needed. It neither looks for an entry that is already there nor marks the
// transaction; both are left to the caller.
void CertificateStore::appendCertificate(rapidjson::Document& document, const Certificate& certificate, int id) {
    auto& allocator = document.GetAllocator();
    if (!document.IsObject()) document.SetObject();
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember(rapidjson::StringRef(idMember), rapidjson::Value(id), allocator);
    rapidjson::Value data(rapidjson::kArrayType);
    // The lines are temporary, so each is copied into the document's allocator, unlike the static
    // member names.
    for (const std::string& line : writePem(certificate.cert()))
        data.PushBack(rapidjson::Value(line.c_str(), static_cast<rapidjson::SizeType>(line.size()), allocator),
                      allocator);
    entry.AddMember(rapidjson::StringRef(dataMember), data, allocator);
    auto certificates = document.FindMember(certificatesMember);
    // A member of another type is dropped and then handled as absent, so the new array starts with
    // this certificate alone.
    if (certificates != document.MemberEnd() && !certificates->value.IsArray()) {
        document.RemoveMember(certificates);
        certificates = document.MemberEnd();
    }
    if (certificates == document.MemberEnd()) {
        rapidjson::Value array(rapidjson::kArrayType);
        array.PushBack(entry, allocator);
        document.AddMember(rapidjson::StringRef(certificatesMember), array, allocator);
    } else {
        certificates->value.PushBack(entry, allocator);
    }
}

// Changes the thumbprint of one destination and keeps other members of its entry. Only the
// document is written: hosts_ stays as it was loaded.
void CertificateStore::setHostThumbprint(rapidjson::Document& document, const std::string& key,
                                         const std::string& thumbprint) {
    auto& allocator = document.GetAllocator();
    if (!document.IsObject()) document.SetObject();
    auto hosts = document.FindMember(hostsMember);
    if (hosts != document.MemberEnd() && !hosts->value.IsObject()) {
        document.RemoveMember(hosts);
        hosts = document.MemberEnd();
    }
    if (hosts == document.MemberEnd()) {
        document.AddMember(rapidjson::StringRef(hostsMember), rapidjson::Value(rapidjson::kObjectType), allocator);
        // Adding a member can move the object's storage, so the new member is looked up again
        // before it is used.
        hosts = document.FindMember(hostsMember);
    }
    rapidjson::Value& object = hosts->value;
    auto entry = object.FindMember(key.c_str());
    if (entry != object.MemberEnd() && !entry->value.IsObject()) {
        object.RemoveMember(entry);
        entry = object.MemberEnd();
    }
    if (entry == object.MemberEnd()) {
        object.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                         rapidjson::Value(rapidjson::kObjectType), allocator);
        entry = object.FindMember(key.c_str());
    }
    // AddMember does not look for an existing name, so without this removal a second "thumbprint"
    // would stand beside the old one.
    entry->value.RemoveMember(thumbprintMember);
    entry->value.AddMember(
        rapidjson::StringRef(thumbprintMember),
        rapidjson::Value(thumbprint.c_str(), static_cast<rapidjson::SizeType>(thumbprint.size()), allocator),
        allocator);
}

// Forgets the thumbprint for all destinations that had it, first in hosts_ and then in the
// document. Several destinations can share one certificate.
void CertificateStore::removeHostsOf(rapidjson::Document& document, const std::string& thumbprint) {
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        if (it->second == thumbprint)
            it = hosts_.erase(it);
        else
            ++it;
    }
    if (!document.IsObject()) return;
    auto hosts = document.FindMember(hostsMember);
    if (hosts == document.MemberEnd()) return;
    if (!hosts->value.IsObject()) {
        document.RemoveMember(hosts);
        return;
    }
    for (auto& entry : hosts->value.GetObject()) {
        if (!entry.value.IsObject()) continue;
        auto found = entry.value.FindMember(thumbprintMember);
        if (found == entry.value.MemberEnd()) continue;
        // A thumbprint that is no string is removed as well. The type is tested first, so
        // GetString is reached only for strings.
        if (!found->value.IsString() || thumbprint == found->value.GetString()) entry.value.RemoveMember(found);
    }
}

// Removes the id from certificates_ and from the document, and is true when either had it.
// keepHosts leaves the host entries alone, which storePath needs: its replacement has the same
// thumbprint, so they still point to the right certificate.
bool CertificateStore::removeInDocument(rapidjson::Document& document, int id, bool keepHosts) {
    bool found = false;
    for (auto it = certificates_.begin(); it != certificates_.end();) {
        if (it->second.id() == id) {
            // The thumbprint is read from the map entry, so the hosts must be handled before the
            // entry is erased.
            if (!keepHosts) removeHostsOf(document, it->second.thumbprint());
            it = certificates_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (!document.IsObject()) return found;
    auto certificates = document.FindMember(certificatesMember);
    if (certificates == document.MemberEnd() || !certificates->value.IsArray()) return found;
    rapidjson::Value& array = certificates->value;
    for (rapidjson::SizeType i = 0; i < array.Size();) {
        const rapidjson::Value& entry = array[i];
        auto entryId = entry.IsObject() ? entry.FindMember(idMember) : entry.MemberEnd();
        if (entry.IsObject() && entryId != entry.MemberEnd() && entryId->value.IsInt() &&
            entryId->value.GetInt() == id) {
            // The search goes on after a match, so all entries with this id are removed, not just
            // the first.
            array.Erase(array.Begin() + i);
            found = true;
        } else {
            ++i;
        }
    }
    return found;
}

namespace {

// The lines of a "data" member that holds strings only; empty otherwise.
std::vector<std::string> pemLinesOf(const rapidjson::Value& entry) {
    std::vector<std::string> lines;
    if (!entry.IsObject()) return lines;
    auto data = entry.FindMember(dataMember);
    if (data == entry.MemberEnd() || !data->value.IsArray()) return lines;
    for (const rapidjson::Value& line : data->value.GetArray()) {
        if (!line.IsString()) return std::vector<std::string>();
        lines.emplace_back(line.GetString(), line.GetStringLength());
    }
    return lines;
}

// Takes "thumbprint" out of every host entry; whether any had one.
bool removeAllHostThumbprints(rapidjson::Document& document) {
    auto hosts = document.FindMember(hostsMember);
    if (hosts == document.MemberEnd()) return false;
    if (!hosts->value.IsObject()) {
        document.RemoveMember(hosts);
        return true;
    }
    bool removed = false;
    for (auto& entry : hosts->value.GetObject()) {
        // RemoveMember stands before the "or", so it runs for each entry even after one removal
        // has succeeded. The other way round, the first success would end the removals.
        if (entry.value.IsObject()) removed = entry.value.RemoveMember(thumbprintMember) || removed;
    }
    return removed;
}

// -cert_clear on one document: every stored certificate and every host
// thumbprint; whether there was any.
bool clearDocument(rapidjson::Document& document) {
    if (!document.IsObject()) return false;
    const bool hosts = removeAllHostThumbprints(document);
    // The host thumbprints are already out by now, and RemoveMember is evaluated first, so both
    // parts are cleared whatever either of them finds.
    return document.RemoveMember(certificatesMember) || hosts;
}

}  // namespace

// Describes the certificates of an id in two ways that do not depend on the id: thumbprints from
// certificates_ and PEM lines from the document. It must run before removeInDocument, which erases
// both sources.
CertificateStore::Removed CertificateStore::certificatesWithId(const rapidjson::Document& document, int id) const {
    Removed removed;
    for (const auto& entry : certificates_) {
        if (entry.second.id() == id) removed.thumbprints.push_back(entry.second.thumbprint());
    }
    if (!document.IsObject()) return removed;
    auto certificates = document.FindMember(certificatesMember);
    if (certificates == document.MemberEnd() || !certificates->value.IsArray()) return removed;
    for (const rapidjson::Value& entry : certificates->value.GetArray()) {
        auto entryId = entry.IsObject() ? entry.FindMember(idMember) : entry.MemberEnd();
        if (!entry.IsObject() || entryId == entry.MemberEnd() || !entryId->value.IsInt() ||
            entryId->value.GetInt() != id)
            continue;
        std::vector<std::string> lines = pemLinesOf(entry);
        // An empty list must not be recorded: pemLinesOf gives the same empty list for a malformed
        // entry, so removeFromDocument would take each of those as a match.
        if (!lines.empty()) removed.lines.push_back(std::move(lines));
    }
    return removed;
}

// Works on a document whose ids may differ, so it goes by thumbprint and text only. It leaves
// certificates_ and hosts_ alone and is true when it changed the document.
bool CertificateStore::removeFromDocument(rapidjson::Document& document, const Removed& removed, bool keepHosts) {
    if (!document.IsObject()) return false;
    bool found = false;
    auto hosts = document.FindMember(hostsMember);
    if (!keepHosts && hosts != document.MemberEnd() && hosts->value.IsObject()) {
        for (auto& entry : hosts->value.GetObject()) {
            if (!entry.value.IsObject()) continue;
            auto thumbprint = entry.value.FindMember(thumbprintMember);
            if (thumbprint == entry.value.MemberEnd() || !thumbprint->value.IsString()) continue;
            const std::string text(thumbprint->value.GetString(), thumbprint->value.GetStringLength());
            if (std::find(removed.thumbprints.begin(), removed.thumbprints.end(), text) == removed.thumbprints.end())
                continue;
            entry.value.RemoveMember(thumbprint);
            found = true;
        }
    }
    auto certificates = document.FindMember(certificatesMember);
    if (certificates == document.MemberEnd() || !certificates->value.IsArray()) return found;
    rapidjson::Value& array = certificates->value;
    for (rapidjson::SizeType i = 0; i < array.Size();) {
        // Equal text settles the match without parsing. When the same certificate is stored with
        // other line breaks, the texts differ and the parse below finds it by its thumbprint.
        bool match = std::find(removed.lines.begin(), removed.lines.end(), pemLinesOf(array[i])) != removed.lines.end();
        if (!match && !removed.thumbprints.empty()) {
            try {
                const std::string thumbprint = parseCertificateEntry(array[i]).thumbprint();
                match = std::find(removed.thumbprints.begin(), removed.thumbprints.end(), thumbprint) !=
                        removed.thumbprints.end();
            } catch (const std::exception&) {
                // Not a certificate this store reads: none it removed.
            }
        }
        if (match) {
            array.Erase(array.Begin() + i);
            found = true;
        } else {
            ++i;
        }
    }
    return found;
}

void CertificateStore::remove(int id, bool keepHosts) {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    rapidjson::Document& document = transaction->document();
    // The backup may number the same certificates otherwise: it loses them
    // by what they are.
    const Removed removed = certificatesWithId(document, id);
    const bool found = removeInDocument(document, id, keepHosts);
    if (found) {
        transaction->markModified();
        // The function holds its own copies of what to remove, but it calls back into this store,
        // which must therefore still exist when the transaction runs it.
        transaction->remove([this, removed, keepHosts](rapidjson::Document& from) {
            return removeFromDocument(from, removed, keepHosts);
        });
    }
    // The transaction is committed in both cases, so an unknown id is reported only after it has
    // ended, with nothing marked as modified here.
    transaction->commit();
    if (!found) throw SyntaxException(Message(msgCertificateNotFound).arg(std::to_string(id)).format());
}

void CertificateStore::clear() {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    transaction->remove(clearDocument);
    // clearDocument sees only documents, so the certificates in memory are dropped separately.
    certificates_.clear();
    transaction->markModified();
    transaction->commit();
}

void CertificateStore::printCertificate(const Certificate& certificate, ModelDefinitionObserver& out,
                                        const std::string& oldThumbprint) const {
    // Keeps the begin, value and end calls of a text member together and in order for the
    // observer.
    auto member = [&out](MessageId name, const std::string& value) {
        out.beginMember(catalogueText(name));
        out.onString(value);
        out.endMember();
    };
    out.beginObject();
    // An id of 0 stands for a certificate without a number and is not shown. Stored ones are
    // numbered from highestId_ + 1, so the first in an empty store gets 1.
    if (certificate.id() != 0) {
        out.beginMember(catalogueText(msgId));
        out.onSigned(certificate.id());
        out.endMember();
    }
    member(msgThumbprintAlgorithm, "sha1");
    member(msgThumbprint, certificate.thumbprint());
    if (!oldThumbprint.empty()) member(msgOldThumbprint, oldThumbprint);
    member(msgSerialNumber, certificate.serialNumber());
    member(msgIssuer, certificate.issuer());
    member(msgSubject, certificate.subject());
    member(msgValidFrom, certificate.validFrom());
    member(msgValidTo, certificate.validTo());
    out.endObject();
}

void CertificateStore::list() {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    // certificates_ is keyed by thumbprint, so its order means nothing to the user. The pointers
    // are sorted by id instead, and they stay valid because the map does not change while listing.
    std::vector<const Certificate*> ordered;
    for (const auto& entry : certificates_) ordered.push_back(&entry.second);
    std::sort(ordered.begin(), ordered.end(),
              [](const Certificate* a, const Certificate* b) { return a->id() < b->id(); });
    NvpFormatter formatter(output_, true);
    formatter.beginList();
    for (const Certificate* certificate : ordered) printCertificate(*certificate, formatter, std::string());
    formatter.endList();
    output_.flush();
    transaction->commit();
}

void CertificateStore::storePath(Finding finding, int conflictingId, const std::string& key,
                                 const Certificate& server) {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    // Runs at the same time may have stored certificates since this one
    // read them: what is stored is decided on the settings as they are now.
    certificates_.clear();
    // Iterators into both maps end here. validate therefore carries only copies, the old
    // thumbprint and the conflicting id, past a call of storePath.
    hosts_.clear();
    // load raises this to the highest id it meets, so without the reset numbers would go on from
    // certificates that may no longer exist.
    highestId_ = 0;
    load();
    rapidjson::Document& document = transaction->document();
    if (finding == Finding::conflicting) {
        // The new certificate takes over the id of the one it replaces. Hosts are kept because the
        // two share a thumbprint.
        removeInDocument(document, conflictingId, true);
        Certificate copy = server.duplicate();
        copy.setId(conflictingId);
        appendCertificate(document, copy, conflictingId);
        certificates_.emplace(copy.thumbprint(), std::move(copy));
    } else if (certificates_.find(server.thumbprint()) == certificates_.end()) {
        // Reached only when the thumbprint is not stored yet; otherwise just the destination's
        // thumbprint below is written. For a changed certificate the earlier one stays stored,
        // since other destinations may still use it.
        Certificate copy = server.duplicate();
        copy.setId(++highestId_);
        appendCertificate(document, copy, copy.id());
        certificates_.emplace(copy.thumbprint(), std::move(copy));
    }
    setHostThumbprint(document, key, server.thumbprint());
    transaction->markModified();
    transaction->commit();
}

void CertificateStore::printWarnings(Finding finding, const std::string& key, const Certificate& server,
                                     const std::string& host) {
    std::vector<std::string> warnings;
    std::int64_t notBefore = 0, notAfter = 0;
    if (server.validity(notBefore, notAfter)) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // Both limits count as inside the period: with notAfter at 1000 there is no warning at
        // 1000, and there is one at 1001.
        if (now > notAfter) warnings.push_back("Warning: the certificate expired on " + server.validTo() + ".");
        if (now < notBefore)
            warnings.push_back("Warning: the certificate is not valid yet; it is valid from " + server.validFrom() +
                               ".");
    }
    // The check needs a host name and is left out without one. A result other than 1 gives the
    // warning, so a failed check is reported like a mismatch.
    if (!host.empty() && R_SSL_cert_names_host(server.cert(), host.c_str()) != 1)
        warnings.push_back("Warning: none of the certificate's names matches " + host + ".");
    if (finding == Finding::changed || finding == Finding::conflicting)
        warnings.push_back("Warning: the certificate differs from the one stored for " + key +
                           "; it changed since it was stored.");
    for (const std::string& warning : warnings) {
        prompts_.setStyle(styleWarning);
        prompts_ << warning;
        prompts_.setStyle(0);
        prompts_ << "\n";
    }
}

// Shows the certificate with its warnings and asks until an answer decides. A null result means
// refusal, with the cause left in refusal_.
CertificateStore::CertificatePtr CertificateStore::ask(Finding finding, int conflictingId, const std::string& key,
                                                       const Certificate& server, const std::string& oldThumbprint,
                                                       const std::string& host) {
    if (finding == Finding::unknown) {
        prompts_ << catalogueText(msgRemoteCertificate);
    } else {
        prompts_.setStyle(styleWarning);
        prompts_ << catalogueText(msgRemoteCertificateChanged);
        prompts_.setStyle(0);
    }
    {
        NvpFormatter formatter(prompts_, true);
        formatter.beginList();
        printCertificate(server, formatter, oldThumbprint);
        formatter.endList();
    }
    printWarnings(finding, key, server, host);
    const bool terminal = input_.isConsole();
    // Enter takes the default: this session's trust for a certificate never
    // seen, refusal for one that replaced the stored one.
    const bool trustByDefault = finding == Finding::unknown;
    for (;;) {
        StyledMessage(msgCertificateChoicePrompt)
            .arg("[1]", styleHighlight)
            .arg("[2]", styleHighlight)
            .arg("[3]", styleHighlight)
            .arg(trustByDefault ? "[1]" : "[2]", styleHighlight)
            .print(prompts_);
        prompts_.flush();
        // The end of the input also gives an empty line, so it is tested before the default.
        // Otherwise it would pass for Enter at a terminal, or repeat the question without end
        // elsewhere.
        const std::string answer = input_.readLine();
        // Nobody can answer at the end of the input: no trust then.
        if (answer.empty() && input_.atEnd()) {
            return refuse(
                "Cause: the input ended before the question was answered (without a terminal, decide with -ssl "
                "store or -ssl accept).");
        }
        // Answers are compared whole: "12" or "yes" matches nothing, and the question is printed
        // again.
        if (answer == "2") return refuse(refusedAtQuestion);
        if (answer == "3") {
            storePath(finding, conflictingId, key, server);
            return server.duplicateShared();
        }
        // Nothing is written for this answer. The trust lives in the returned certificate, which a
        // later validate accepts when it is given back as previous.
        if (answer == "1") return server.duplicateShared();
        // The default answers only a person at a terminal, and never trusts
        // a changed certificate.
        if (answer.empty() && terminal) {
            // An empty line that does not come from a terminal never gets here, so a script has to
            // give an explicit answer.
            if (trustByDefault) return server.duplicateShared();
            return refuse(refusedAtQuestion);
        }
    }
}

// Pairs the null result with its cause, so the callers can return both in one statement.
CertificateStore::CertificatePtr CertificateStore::refuse(const std::string& cause) {
    refusal_ = cause;
    return nullptr;
}

// Settles the cheap cases first (policy accept, a certificate already trusted as previous), then
// compares with the store and lets the policy decide about what is not known. Null means refused;
// otherwise the result is previous itself or a copy with a handle of its own.
CertificateStore::CertificatePtr CertificateStore::validate(HttpConnectionData::ValidationPolicy policy,
                                                            const std::string& destination, R_CERT* cert,
                                                            const CertificatePtr& previous,
                                                            const std::string& peerHost) {
    // Clears the cause of an earlier refusal, so that it cannot be read as belonging to this
    // certificate.
    refusal_.clear();
    // The handle is only borrowed and stays the caller's, which is why the accepting paths return
    // a duplicate and not this object.
    Certificate server(*this, cert, false);
    if (policy == HttpConnectionData::accept) return server.duplicateShared();
    // Comes before the policy is applied, so a certificate trusted earlier is not asked about
    // again and passes even under reject.
    if (previous && previous->sameAs(server)) return previous;

    auto host = hosts_.find(destination);
    auto stored = certificates_.find(server.thumbprint());
    Finding finding = Finding::unknown;
    int conflictingId = 0;
    std::string oldThumbprint;
    // The destination's own record is looked at first. If it holds thumbprint A and the server
    // presents B, the finding is changed even when B is stored for another destination. If the
    // record matches but the certificate is no longer stored, the finding is unknown.
    if (host != hosts_.end() && host->second != server.thumbprint()) {
        finding = Finding::changed;
        oldThumbprint = host->second;
    } else if (stored == certificates_.end()) {
        finding = Finding::unknown;
    } else if (stored->second.sameAs(server)) {
        finding = Finding::known;
    } else {
        finding = Finding::conflicting;
        conflictingId = stored->second.id();
    }

    if (finding == Finding::known) {
        if (host == hosts_.end()) {
            // A stored certificate met at a new destination is accepted under each policy, reject
            // included, and recorded for that destination. From then on a different certificate
            // there counts as changed and not as unknown.
            std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
            setHostThumbprint(transaction->document(), destination, server.thumbprint());
            transaction->markModified();
            transaction->commit();
        }
        return server.duplicateShared();
    }
    // Known certificates have returned above, so the cases deal with unknown, changed and
    // conflicting ones.
    switch (policy) {
    case HttpConnectionData::reject:
        if (finding == Finding::changed) {
            return refuse("Cause: the certificate changed since it was stored for this destination (" + destination +
                          ").\n" + thumbprintLines(oldThumbprint, server.thumbprint()));
        }
        if (finding == Finding::conflicting) {
            return refuse("Cause: the certificate differs from the stored certificate " +
                          std::to_string(conflictingId) + " of the same thumbprint (" + server.thumbprint() + ").");
        }
        return refuse(
            "Cause: the certificate is not stored: answer the question (leave out -ssl reject) or use -ssl store.");
    case HttpConnectionData::store:
        storePath(finding, conflictingId, destination, server);
        // What the user trusted for the destination is replaced: never in silence.
        if (finding == Finding::changed || finding == Finding::conflicting) {
            notices_.setStyle(styleWarning);
            notices_ << "Warning: the certificate of " << destination
                     << " changed since it was stored; -ssl store now trusts the one presented.";
            notices_.setStyle(0);
            notices_ << "\n";
            // A conflicting certificate has the same thumbprint as the stored one, so the two
            // lines would show no difference and are printed only for a changed one.
            if (finding == Finding::changed) notices_ << thumbprintLines(oldThumbprint, server.thumbprint()) << "\n";
            notices_.flush();
        }
        return server.duplicateShared();
    default: return ask(finding, conflictingId, destination, server, oldThumbprint, peerHost);
    }
}

}  // namespace sec
}  // namespace cli
