// The REST schema request and its cache.
#include "httpSchemaRequest.h"

#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>

#include "exceptionJson.h"
#include "exceptions.h"
#include "httpConnectionData.h"
#include "httpRequestImpl.h"
#include "messageCatalogue.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "schemaIndex.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

const char cacheFolderName[] = "cache";
const char indexName[] = "config.json";
const char indexBackupName[] = "config.json.bak";
const char indexTemporaryName[] = "config.json.tmp";
const char lastModifiedKey[] = "Last-Modified";
const char lastModifiedServiceKey[] = "Last-Modified-Svc";
const char checksumKey[] = "Checksum";
const char checksumServiceKey[] = "Checksum-Svc";
const char schemaPath[] = "/api/rest/openapi.json";
const char schemaServicePath[] = "/api/rest/openapidev.json";

// The body is written to its cache file from the body buffer itself, in
// pieces of at least this size (the last one aside).
constexpr std::size_t bodyFileChunk = 1024 * 1024;
// A body that goes to its file alone as it arrives is written in pieces of
// this size (libcurl hands over a few KiB at a time).
constexpr std::size_t bodyPendingSize = 256 * 1024;

const char* keyOf(bool serviceMode) { return serviceMode ? lastModifiedServiceKey : lastModifiedKey; }
const char* checksumKeyOf(bool serviceMode) { return serviceMode ? checksumServiceKey : checksumKey; }

// The checksum of an index member, as SchemaBodyChecksum::text wrote it.
utils::SchemaBodyChecksum::Kept readChecksum(const rapidjson::Value& entry, bool serviceMode, std::uint64_t& checksum) {
    const rapidjson::Value::ConstMemberIterator found = entry.FindMember(checksumKeyOf(serviceMode));
    if (found == entry.MemberEnd() || !found->value.IsString()) return utils::SchemaBodyChecksum::Kept::none;
    return utils::SchemaBodyChecksum::read(found->value.GetString(), found->value.GetStringLength(), checksum);
}

// Reads an HTTP date (RFC 9110): the IMF-fixdate form, or one of the two
// obsolete forms a recipient still takes. Every form is a few dozen bytes.
class HttpDateReader {
public:
    explicit HttpDateReader(const std::string& text) : text_(text) {}

    bool read() {
        if (text_.size() > HttpSchemaRequest::maxHttpDateLength) return false;
        const std::size_t start = at_;
        if (imfFixdate()) return true;
        at_ = start;
        if (rfc850Date()) return true;
        at_ = start;
        return asctimeDate();
    }

private:
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    bool imfFixdate() {
        return oneOf(shortDays) && literal(", ") && day(false) && literal(" ") && oneOf(months) && literal(" ") &&
               digits(4) && literal(" ") && time() && literal(" GMT") && ended();
    }
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    bool rfc850Date() {
        return oneOf(longDays) && literal(", ") && day(false) && literal("-") && oneOf(months) && literal("-") &&
               digits(2) && literal(" ") && time() && literal(" GMT") && ended();
    }
    // "Sun Nov  6 08:49:37 1994"
    bool asctimeDate() {
        return oneOf(shortDays) && literal(" ") && oneOf(months) && literal(" ") && day(true) && literal(" ") &&
               time() && literal(" ") && digits(4) && ended();
    }

    bool literal(const char* expected) {
        const std::size_t length = std::strlen(expected);
        if (text_.compare(at_, length, expected) != 0) return false;
        at_ += length;
        return true;
    }
    bool oneOf(const char* const* names) {
        for (const char* const* name = names; *name != nullptr; ++name) {
            if (literal(*name)) return true;
        }
        return false;
    }
    // `count` digits; their value in `value`.
    bool digits(std::size_t count, int* value = nullptr) {
        int number = 0;
        for (std::size_t i = 0; i < count; ++i, ++at_) {
            if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
            number = number * 10 + (text_[at_] - '0');
        }
        if (value != nullptr) *value = number;
        return true;
    }
    // Two digits, or with `spaced` a blank before one digit.
    bool day(bool spaced) {
        int value = 0;
        if (spaced && at_ < text_.size() && text_[at_] == ' ') {
            ++at_;
            if (!digits(1, &value)) return false;
        } else if (!digits(2, &value)) {
            return false;
        }
        return value >= 1 && value <= 31;
    }
    bool time() {
        int hour = 0, minute = 0, second = 0;
        return digits(2, &hour) && literal(":") && digits(2, &minute) && literal(":") && digits(2, &second) &&
               hour <= 23 && minute <= 59 && second <= 60;
    }
    bool ended() const { return at_ == text_.size(); }

    static constexpr const char* shortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", nullptr};
    static constexpr const char* longDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday",    nullptr};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",  "Jul",
                                             "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};

    const std::string& text_;
    std::size_t at_ = 0;
};

// A schema reply that is not JSON is the server's fault: its message says
// where the parse stopped, of how many bytes, and why.
[[noreturn]] void throwSchemaNotJson(const utils::JsonParseResult& parsed, std::size_t length) {
    const std::string at = std::to_string(parsed.result.Offset());
    if (parsed.tooDeep) {
        throw ServerException(Message(msgSchemaNestedTooDeep)
                                  .arg(std::to_string(utils::jsonNestingLimit))
                                  .arg(at)
                                  .arg(std::to_string(length))
                                  .format());
    }
    throw ServerException(Message(msgSchemaNotJson).arg(at).arg(std::to_string(length)).arg(parsed.reason()).format());
}

// The size of a cache file, or -1 (traced) when it cannot be had or is above
// the schema size limit.
std::int64_t cacheFileSize(std::FILE* file) {
    const std::int64_t size = fs::getFileSize(std::shared_ptr<std::FILE>(file, [](std::FILE*) {}));
    if (size < 0 || static_cast<std::uint64_t>(size) > HttpSchemaRequest::sizeLimit) {
        CLI_TRACE_WARN("Cache file of " + std::to_string(size) + " bytes ignored");
        return -1;
    }
    return size;
}

// Parses a whole (small) file through a buffer; false on a parse error and
// for a file above the schema size limit.
bool parseFile(std::FILE* file, rapidjson::Document& document) {
    if (cacheFileSize(file) < 0) return false;
    char buffer[4096];
    rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
    const utils::JsonParseResult parsed = utils::parseJsonStream(document, stream);
    if (!parsed.ok()) CLI_TRACE_WARN("Cache file not used: " + parsed.describe());
    return parsed.ok();
}

// Reads a whole file in one piece into `text` and parses it as a
// downloaded schema is: in place (the document's strings point into `text`),
// or leaving the definitions as text when `references` is given.
bool parseFileInPlace(std::FILE* file, rapidjson::Document& document, std::vector<char>& text,
                      SchemaReferences* references) {
    const std::int64_t size = cacheFileSize(file);
    if (size < 0) return false;
    text.clear();
    text.reserve(static_cast<std::size_t>(size) + 1);
    platform::backPagesNow(text.data(), text.capacity());
    text.resize(static_cast<std::size_t>(size) + 1, '\0');
    const std::size_t wanted = static_cast<std::size_t>(size);
    if (wanted != 0 && std::fread(text.data(), 1, wanted, file) != wanted) {
        CLI_TRACE_WARN("Cache file not used: it could not be read whole");
        return false;
    }
    const utils::JsonParseResult parsed =
        references != nullptr
            ? utils::parseSchemaDeferred(document, *references, text.data(), wanted)
            : utils::parseJsonInsitu<utils::parseSkippingByteOrderMark>(document, text.data(), wanted);
    if (!parsed.ok()) CLI_TRACE_WARN("Cache file not used: " + parsed.describe());
    return parsed.ok();
}

const char indexSuffix[] = ".index";

// Parses a cached schema leaving its definitions as text. That parse only
// reads the text, so it is taken from the file's mapped pages instead of a
// copy; where the file cannot be mapped it is read into `text`. The body's
// index, when it is one of this body's, stands in for the parse; otherwise
// the index is made again from the parse.
bool parseFileDeferred(const HttpSchemaRequest::Cache::Candidate& candidate, rapidjson::Document& document,
                       platform::MappedFile& mapped, std::vector<char>& text, SchemaReferences& references) {
    std::FILE* file = candidate.file.get();
    const std::int64_t size = cacheFileSize(file);
    if (size < 0) return false;
    // With the index only the pages of what a command reads are read; the
    // whole parse has them all read at once.
    const std::string schemaIndexName = candidate.name + indexSuffix;
    if (mapped.map(file, static_cast<std::size_t>(size), false) &&
        utils::readSchemaIndexFile(candidate.folder, schemaIndexName, candidate.lastModified, mapped.data(),
                                   mapped.size(), document, references)) {
        return true;
    }
    if (!mapped.map(file, static_cast<std::size_t>(size))) return parseFileInPlace(file, document, text, &references);
    const utils::JsonParseResult parsed =
        utils::parseSchemaDeferred(document, references, mapped.data(), mapped.size());
    if (!parsed.ok()) {
        CLI_TRACE_WARN("Cache file not used: " + parsed.describe());
        mapped.reset();
        return false;
    }
    utils::writeSchemaIndexFile(candidate.folder, schemaIndexName, document, references, mapped.data(), mapped.size(),
                                candidate.lastModified);
    return true;
}

void removeMember(rapidjson::Value& object, const char* name) {
    rapidjson::Value::MemberIterator found = object.FindMember(name);
    if (found != object.MemberEnd()) object.RemoveMember(found);
}

}  // namespace

// ---- cache ----------------------------------------------------------------------

// A cached body being parsed ahead of its request. The reader refers to the
// candidate and the entry, so the whole stays in one place until it ends.
struct HttpSchemaRequest::Cache::Ahead {
    Ahead(const std::string& aheadKey, bool aheadServiceMode, bool aheadDefinitionsAsText, Candidate&& found)
        : key(aheadKey),
          serviceMode(aheadServiceMode),
          definitionsAsText(aheadDefinitionsAsText),
          candidate(std::move(found)),
          reader(candidate, definitionsAsText, entry) {}

    const std::string key;
    const bool serviceMode;
    const bool definitionsAsText;
    const Candidate candidate;
    Entry entry;
    // Last: it ends (its thread is waited for) before what it refers to.
    CacheReader reader;
};

HttpSchemaRequest::Cache::Cache(bool noCache) : settingsFolder_(fs::getSettingsFolder()) { open(noCache); }

HttpSchemaRequest::Cache::Cache(bool noCache, const fs::NativePathPtr& settingsFolder)
    : settingsFolder_(settingsFolder) {
    open(noCache);
}

HttpSchemaRequest::Cache::~Cache() = default;

void HttpSchemaRequest::Cache::readAhead(const std::string& key, bool serviceMode, bool definitionsAsText) {
    ahead_.reset();
    Candidate candidate = find(key, serviceMode);
    if (!candidate.file) return;
    ahead_ = std::make_unique<Ahead>(key, serviceMode, definitionsAsText, std::move(candidate));
}

std::unique_ptr<HttpSchemaRequest::Cache::Ahead> HttpSchemaRequest::Cache::takeAhead(const std::string& key,
                                                                                     bool serviceMode,
                                                                                     bool definitionsAsText) {
    std::unique_ptr<Ahead> taken = std::move(ahead_);
    if (taken &&
        (taken->key != key || taken->serviceMode != serviceMode || taken->definitionsAsText != definitionsAsText)) {
        taken.reset();
    }
    return taken;
}

void HttpSchemaRequest::Cache::open(bool noCache) {
    CLI_TRACE_SCOPE();
    index_.SetObject();
    if (!settingsFolder_ || settingsFolder_->isEmpty() || noCache) return;
    fs::NativePathPtr folder = fs::makeSubfolder(settingsFolder_, cacheFolderName);
    // A folder that cannot be made means no cache: the files must not land
    // somewhere else.
    if (!folder || folder->isEmpty()) return;
    cacheFolder_ = folder;
    readIndex();
}

void HttpSchemaRequest::Cache::readIndex() {
    index_.SetObject();
    indexExisted_ = false;
    fs::OpenResult opened = fs::openForReading(cacheFolder_, indexName);
    if (opened.failed) return;
    if (opened.file) {
        indexExisted_ = true;
    } else {
        opened = fs::openForReading(cacheFolder_, indexBackupName);
        if (!opened.file) return;
    }
    rapidjson::Document parsed;
    if (parseFile(opened.file.get(), parsed) && parsed.IsObject()) index_.Swap(parsed);
}

void HttpSchemaRequest::Cache::updateIndex(const std::function<void(rapidjson::Document&)>& change) {
    if (!cacheFolder_) return;
    // Runs that share the cache change its index one at a time, each over
    // what the one before wrote, so that no run's entry is lost.
    const fs::FolderLockPtr lock = fs::lockFolder(cacheFolder_);
    readIndex();
    change(index_);
    saveIndex();
}

std::string HttpSchemaRequest::Cache::fileName(const std::string& key, bool serviceMode) {
    static const char hex[] = "0123456789ABCDEF";
    std::string name = serviceMode ? "svc@" : "";
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && i != 0);
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    return name;
}

HttpSchemaRequest::Cache::Candidate HttpSchemaRequest::Cache::find(const std::string& key, bool serviceMode) {
    Candidate nothing;
    if (!cacheFolder_) return nothing;
    rapidjson::Value::MemberIterator member = index_.FindMember(key.c_str());
    if (member == index_.MemberEnd()) return nothing;
    if (!member->value.IsObject()) {
        updateIndex([&key](rapidjson::Document& index) {
            rapidjson::Value::MemberIterator found = index.FindMember(key.c_str());
            if (found != index.MemberEnd() && !found->value.IsObject()) index.RemoveMember(found);
        });
        return nothing;
    }
    rapidjson::Value& entry = member->value;
    rapidjson::Value::MemberIterator stamp = entry.FindMember(keyOf(serviceMode));
    if (stamp == entry.MemberEnd() || !stamp->value.IsString()) return nothing;
    // The text goes back to the server as "If-Modified-Since": one longer
    // than any HTTP date, or with a line break (kept by an earlier version),
    // would be sent on every run.
    if (stamp->value.GetStringLength() > maxHttpDateLength ||
        std::memchr(stamp->value.GetString(), '\r', stamp->value.GetStringLength()) != nullptr ||
        std::memchr(stamp->value.GetString(), '\n', stamp->value.GetStringLength()) != nullptr) {
        CLI_TRACE_WARN("The cached schema of " + key + " is dated by no HTTP date (" +
                       std::to_string(stamp->value.GetStringLength()) + " bytes); it is dropped and downloaded again");
        discard(key, serviceMode);
        return nothing;
    }

    // A body stored without its checksum, or with the checksum of an
    // earlier version, which this one does not take, cannot be told from one
    // a crash damaged: a parse finds no changed character inside a text. It
    // is dropped and downloaded once more, as it was the first time.
    std::uint64_t checksum = 0;
    const utils::SchemaBodyChecksum::Kept kept = readChecksum(entry, serviceMode, checksum);
    if (kept != utils::SchemaBodyChecksum::Kept::value) {
        CLI_TRACE_INFO("The cached schema of " + key +
                       (kept == utils::SchemaBodyChecksum::Kept::earlier ? " has the checksum of an earlier version"
                                                                         : " has no checksum") +
                       "; it is dropped and downloaded again");
        discard(key, serviceMode);
        return nothing;
    }

    fs::OpenResult opened = fs::openForReading(cacheFolder_, fileName(key, serviceMode));
    if (!opened.file) {
        forget(key, serviceMode);
        return nothing;
    }
    Candidate found;
    found.file = opened.file;
    found.checksum = checksum;
    found.lastModified.assign(stamp->value.GetString(), stamp->value.GetStringLength());
    found.folder = cacheFolder_;
    found.name = fileName(key, serviceMode);
    return found;
}

bool HttpSchemaRequest::Cache::read(const Candidate& candidate, bool definitionsAsText, Entry& entry) {
    if (!candidate.file) return false;
    // Read by position, which leaves the file where the parse starts.
    const std::int64_t size = cacheFileSize(candidate.file.get());
    std::uint64_t checksum = 0;
    if (size < 0 ||
        !utils::schemaBodyChecksumOfFile(candidate.file.get(), static_cast<std::uint64_t>(size), checksum)) {
        CLI_TRACE_WARN("Cache file " + candidate.name + " not used: it could not be read");
        return false;
    }
    if (checksum != candidate.checksum) {
        CLI_TRACE_WARN("Cache file " + candidate.name + " not used: its " + std::to_string(size) +
                       " bytes do not match their checksum (the file is damaged)");
        return false;
    }
    entry.document.reset(new rapidjson::Document());
    const bool parsed = definitionsAsText
                            ? parseFileDeferred(candidate, *entry.document, entry.mapped, entry.text, entry.references)
                            : parseFileInPlace(candidate.file.get(), *entry.document, entry.text, nullptr);
    if (!parsed) {
        entry = Entry();
        return false;
    }
    entry.lastModified = candidate.lastModified;
    return true;
}

void HttpSchemaRequest::Cache::forget(const std::string& key, bool serviceMode) {
    if (!cacheFolder_) return;
    rapidjson::Value::MemberIterator member = index_.FindMember(key.c_str());
    if (member == index_.MemberEnd() || !member->value.IsObject()) return;
    if (!member->value.HasMember(keyOf(serviceMode)) && !member->value.HasMember(checksumKeyOf(serviceMode))) return;
    updateIndex([&key, serviceMode](rapidjson::Document& index) {
        rapidjson::Value::MemberIterator found = index.FindMember(key.c_str());
        if (found == index.MemberEnd() || !found->value.IsObject()) return;
        removeMember(found->value, keyOf(serviceMode));
        removeMember(found->value, checksumKeyOf(serviceMode));
    });
}

void HttpSchemaRequest::Cache::discard(const std::string& key, bool serviceMode) {
    if (!cacheFolder_) return;
    forget(key, serviceMode);
    fs::removeFile(cacheFolder_, fileName(key, serviceMode));
    fs::removeFile(cacheFolder_, indexFileName(key, serviceMode));
}

HttpSchemaRequest::Cache::Entry HttpSchemaRequest::Cache::lookup(const std::string& key, bool serviceMode,
                                                                 bool definitionsAsText) {
    Entry found;
    const Candidate candidate = find(key, serviceMode);
    if (candidate.file && !read(candidate, definitionsAsText, found)) discard(key, serviceMode);
    return found;
}

void HttpSchemaRequest::Cache::store(const std::string& key, bool serviceMode, const std::string& lastModified,
                                     const std::vector<char>& body) {
    if (!cacheFolder_ || lastModified.empty() || key.empty()) return;
    const std::string name = fileName(key, serviceMode);
    // No index outlives the body it was made of.
    if (!fs::removeFile(cacheFolder_, indexFileName(key, serviceMode)) || !fs::removeFile(cacheFolder_, name)) return;
    fs::FileHandle file = fs::createCacheFile(cacheFolder_, name);
    if (!file) return;
    const std::size_t written = body.empty() ? 0 : std::fwrite(body.data(), 1, body.size(), file.get());
    if (written != body.size() || std::fflush(file.get()) != 0) {
        file.reset();
        fs::removeFile(cacheFolder_, name);
        return;
    }
    file.reset();
    utils::SchemaBodyChecksum checksum;
    checksum.feed(body.data(), body.size());
    recordEntry(key, serviceMode, lastModified, checksum.value());
}

fs::FileHandle HttpSchemaRequest::Cache::beginBody(const std::string& key, bool serviceMode,
                                                   std::string& temporaryName) {
    temporaryName.clear();
    if (!cacheFolder_ || key.empty()) return fs::FileHandle();
    // One name per process, so that two runs never write into one file; a
    // file left by an ended run of the same number is replaced.
    const std::string name = fileName(key, serviceMode) + "." + std::to_string(::getpid()) + ".tmp";
    if (!fs::removeFile(cacheFolder_, name)) return fs::FileHandle();
    fs::FileHandle file = fs::createCacheFile(cacheFolder_, name);
    if (file) temporaryName = name;
    return file;
}

void HttpSchemaRequest::Cache::discardBody(const std::string& temporaryName) {
    if (cacheFolder_ && !temporaryName.empty()) fs::removeFile(cacheFolder_, temporaryName);
}

bool HttpSchemaRequest::Cache::commitBody(const std::string& key, bool serviceMode, const std::string& lastModified,
                                          std::uint64_t checksum, const std::string& temporaryName) {
    if (!cacheFolder_ || temporaryName.empty()) return false;
    if (lastModified.empty() || key.empty()) {
        discardBody(temporaryName);
        return false;
    }
    const std::string name = fileName(key, serviceMode);
    // No index outlives the body it was made of. The entry's text and
    // checksum change together after the body is in place: a run ended in
    // between leaves the new body with the old checksum, which the next run
    // finds not matching, and downloads the body again.
    if (!fs::removeFile(cacheFolder_, indexFileName(key, serviceMode)) || !fs::removeFile(cacheFolder_, name) ||
        !fs::renameFile(cacheFolder_, temporaryName, name)) {
        discardBody(temporaryName);
        return false;
    }
    recordEntry(key, serviceMode, lastModified, checksum);
    return true;
}

std::string HttpSchemaRequest::Cache::indexFileName(const std::string& key, bool serviceMode) {
    return fileName(key, serviceMode) + indexSuffix;
}

void HttpSchemaRequest::Cache::storeIndex(const std::string& key, bool serviceMode, const std::string& lastModified,
                                          const rapidjson::Value& document, const SchemaReferences& references,
                                          const char* text, std::size_t length) {
    if (!cacheFolder_ || lastModified.empty() || key.empty()) return;
    utils::writeSchemaIndexFile(cacheFolder_, indexFileName(key, serviceMode), document, references, text, length,
                                lastModified);
}

void HttpSchemaRequest::Cache::recordEntry(const std::string& key, bool serviceMode, const std::string& lastModified,
                                           std::uint64_t checksum) {
    const std::string checksumText = utils::SchemaBodyChecksum::text(checksum);
    updateIndex([&key, serviceMode, &lastModified, &checksumText](rapidjson::Document& index) {
        rapidjson::Document::AllocatorType& allocator = index.GetAllocator();
        rapidjson::Value::MemberIterator member = index.FindMember(key.c_str());
        if (member == index.MemberEnd()) {
            index.AddMember(rapidjson::Value(key.c_str(), allocator), rapidjson::Value(rapidjson::kObjectType),
                            allocator);
            member = index.FindMember(key.c_str());
        }
        if (!member->value.IsObject()) member->value.SetObject();
        removeMember(member->value, keyOf(serviceMode));
        removeMember(member->value, checksumKeyOf(serviceMode));
        member->value.AddMember(rapidjson::Value(keyOf(serviceMode), allocator),
                                rapidjson::Value(lastModified.c_str(), allocator), allocator);
        member->value.AddMember(rapidjson::Value(checksumKeyOf(serviceMode), allocator),
                                rapidjson::Value(checksumText.c_str(), allocator), allocator);
    });
}

void HttpSchemaRequest::Cache::saveIndex() {
    if (!cacheFolder_) return;
    const std::string temporaryPath = fs::appendPath(cacheFolder_->toString(), indexTemporaryName);
    {
        fs::FileHandle file;
        if (fs::removeFile(cacheFolder_, indexTemporaryName))
            file = fs::createNewFile(cacheFolder_, indexTemporaryName);
        if (!file) {
            CLI_TRACE_WARN("Failed to open file " + temporaryPath + " for writing");
            return;
        }
        char buffer[1024];
        rapidjson::FileWriteStream stream(file.get(), buffer, sizeof buffer);
        rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(stream);
        writer.SetIndent(' ', 4);
        const bool ok = index_.Accept(writer);
        stream.Flush();
        if (!ok || std::ferror(file.get()) != 0 || std::fflush(file.get()) != 0) {
            CLI_TRACE_WARN("Failed to write  " + temporaryPath);
            return;
        }
    }
    // The previous index becomes the backup by a second name and the new one
    // moves over it in one step: the index is never missing.
    const std::string folder = cacheFolder_->toString();
    if (indexExisted_) {
        if (!fs::removeFile(cacheFolder_, indexBackupName)) {
            CLI_TRACE_WARN("Failed to remove " + fs::appendPath(folder, indexBackupName));
            return;
        }
        // Where the file system has no second names, a copy stands in.
        if (!fs::linkOrCopyFile(cacheFolder_, indexName, indexBackupName, fs::FilePermissions::ownerOnly,
                                HttpSchemaRequest::sizeLimit)) {
            CLI_TRACE_WARN("Failed to rename " + fs::appendPath(folder, indexName) + " as " +
                           fs::appendPath(folder, indexBackupName));
            return;
        }
    }
    if (!fs::replaceFile(temporaryPath, fs::appendPath(folder, indexName))) {
        CLI_TRACE_WARN("Failed to rename " + temporaryPath + " as " + fs::appendPath(folder, indexName));
        return;
    }
    // The index file exists from now on: the next save of this run must move
    // it aside first, or its rename would fail and the change be lost.
    indexExisted_ = true;
}

std::string HttpSchemaRequest::Cache::clear() {
    const fs::NativePathPtr settings = fs::getSettingsFolder();
    if (settings && !settings->isEmpty()) {
        const std::string path = fs::appendPath(settings->toString(), cacheFolderName);
        if (platform::isSymbolicLink(path)) {
            if (!fs::removeFile(path))
                return "The cache folder \"" + path + "\" is a symbolic link that could not be removed.";
            return "Removed the symbolic link \"" + path +
                   "\" that stood in place of the cache folder; what it pointed to was not touched.";
        }
    }
    Cache cache(false);
    if (cache.cacheFolder_) fs::removeFolder(cache.cacheFolder_);
    return std::string();
}

// ---- request --------------------------------------------------------------------

HttpSchemaRequest::HttpSchemaRequest(bool noCache, bool serviceMode, HttpConnectionData& connection,
                                     HttpRequest& request)
    : HttpSchemaRequest(std::make_shared<Cache>(noCache), serviceMode, connection, request) {}

HttpSchemaRequest::HttpSchemaRequest(std::shared_ptr<Cache> cache, bool serviceMode, HttpConnectionData& connection,
                                     HttpRequest& request)
    : connection_(connection), request_(request), serviceMode_(serviceMode), cache_(std::move(cache)) {}

HttpSchemaRequest::~HttpSchemaRequest() {
    // The threads over the body and its file end before either goes.
    bodyParser_.reset();
    bodyWriter_.reset();
}

std::string HttpSchemaRequest::cacheKey() const { return cacheKeyOf(connection_); }

std::string HttpSchemaRequest::cacheKeyOf(const HttpConnectionData& connection) {
    return connection.address() + ":" + std::to_string(connection.port());
}

bool HttpSchemaRequest::isHttpDate(const std::string& text) { return HttpDateReader(text).read(); }

void HttpSchemaRequest::discardCached() {
    CLI_TRACE_INFO("Dropping the cached schema of " + cacheKey());
    cache_->discard(cacheKey(), serviceMode_);
}

rapidjson::Document& HttpSchemaRequest::fetch() { return fetchAs(false); }

DeferredSchema HttpSchemaRequest::fetchDeferred() { return DeferredSchema{fetchAs(true), references_}; }

rapidjson::Document& HttpSchemaRequest::fetchAs(bool definitionsAsText) {
    CLI_TRACE_SCOPE();
    definitionsAsText_ = definitionsAsText;
    references_.clear();
    const std::string key = cacheKey();
    // A parse of the cached body started ahead of this request is taken
    // over; it waits for the parse whatever way this ends.
    const std::unique_ptr<Cache::Ahead> ahead = cache_->takeAhead(key, serviceMode_, definitionsAsText);
    Cache::Candidate found;
    if (!ahead) found = cache_->find(key, serviceMode_);
    const Cache::Candidate& candidate = ahead ? ahead->candidate : found;
    if (!candidate.file) {
        download(nullptr);
        return schema_;
    }
    CLI_TRACE_INFO("Found possible cache entry for " + key);
    Cache::Entry readHere;
    Cache::Entry& cached = ahead ? ahead->entry : readHere;
    bool parsed = false;
    if (ahead) {
        download(&candidate.lastModified);
        parsed = ahead->reader.finish();
    } else {
        // The conditional request needs only the entry's "Last-Modified"
        // text: the cached body is parsed beside it, while the server
        // answers, instead of before it is asked.
        CacheReader reader(candidate, definitionsAsText, cached);
        download(&candidate.lastModified);
        parsed = reader.finish();
    }
    if (conditionRefused_ != 0) {
        CLI_TRACE_WARN("The server refused the conditional schema request (HTTP " + std::to_string(conditionRefused_) +
                       "); the cached schema of " + key + " is dropped and the schema asked for without the condition");
        cache_->discard(key, serviceMode_);
        download(nullptr);
        return schema_;
    }
    if (!notModified_) return schema_;
    if (!parsed) {
        // The server holds the cached copy current, but it is damaged or
        // does not parse: it is dropped and the whole schema asked for.
        CLI_TRACE_WARN("The cached schema of " + key + " cannot be used; it is dropped and downloaded again");
        cache_->discard(key, serviceMode_);
        download(nullptr);
        return schema_;
    }
    schema_.Swap(*cached.document);
    cachedText_.swap(cached.text);
    cachedMap_ = std::move(cached.mapped);
    references_.swap(cached.references);
    return schema_;
}

void HttpSchemaRequest::download(const std::string* lastModified) {
    HttpHeaders headers{{"Accept", "application/json"}};
    if (lastModified != nullptr) headers.emplace_back("If-Modified-Since", *lastModified);
    const char* path = serviceMode_ ? schemaServicePath : schemaPath;
    CLI_TRACE_INFO(std::string("Downloading ") + path);
    // Nothing reads the body any more when it goes. The cache file is made
    // when a body arrives: a 304 leaves the cache folder as it is.
    bodyParser_.reset();
    closeBodyFile(false);
    bodyInFile_ = false;
    bodyToFileWanted_ = false;
    announced_ = 0;
    bodyMap_.reset();
    body_.clear();
    body_.shrink_to_fit();
    body_.reserve(1024 * 1024);
    received_ = 0;
    receivedSum_ = utils::SchemaBodyChecksum();
    receivedText_ = utils::Utf8Checker();
    bodyPending_.clear();
    tooLarge_ = false;
    notModified_ = false;
    conditionRefused_ = 0;
    conditional_ = lastModified != nullptr;
    bodyStreamable_ = false;
    bodyBackingWanted_ = false;
    bodyFileWanted_ = true;
    // Whatever way the request ends, a body file not moved into place goes.
    // A parse still running over the body ends before the body may change.
    utils::ScopeGuard bodyFileGuard([this] {
        bodyParser_.reset();
        bodyFileWanted_ = false;
        bodyToFileWanted_ = false;
        closeBodyFile(false);
        bodyInFile_ = false;
        bodyMap_.reset();
    });
    try {
        request_.get(path, headers, *this, traceHideDataIn);
    } catch (const std::exception&) {
        if (!tooLarge_) throw;
        throw ServerException("The REST schema of the storage system is larger than " +
                              std::to_string(sizeLimit / (1024 * 1024)) + " MiB and was refused.");
    }
}

HttpSchemaRequest::CacheReader::CacheReader(const Cache::Candidate& candidate, bool definitionsAsText,
                                            Cache::Entry& entry)
    : candidate_(candidate), definitionsAsText_(definitionsAsText), entry_(entry) {
    try {
        worker_ = std::thread([this] { parsed_ = Cache::read(candidate_, definitionsAsText_, entry_); });
    } catch (const std::system_error&) {
        // No thread to be had: the body is parsed when it is needed.
        CLI_TRACE_WARN("The cached schema is read after the request: no thread could be started");
    }
}

HttpSchemaRequest::CacheReader::~CacheReader() {
    if (worker_.joinable()) worker_.join();
}

HttpSchemaRequest::BodyParser::BodyParser(const char* base) : text_(base) {
    worker_ = std::thread([this] { result_ = utils::parseSchemaDeferred(document_, references_, text_); });
}

HttpSchemaRequest::BodyParser::BodyParser(const char* base, std::FILE* file, std::size_t length)
    : text_(base), file_(new platform::FileReader(file)) {
    worker_ = std::thread([this, length] {
        result_ = utils::parseSchemaDeferred(document_, references_, text_, *file_, length, unreadable_);
    });
}

HttpSchemaRequest::BodyParser::~BodyParser() {
    text_.end(false);
    if (worker_.joinable()) worker_.join();
}

utils::JsonParseResult HttpSchemaRequest::BodyParser::finish(rapidjson::Document& document,
                                                             SchemaReferences& references) {
    text_.end(true);
    worker_.join();
    if (result_.ok()) {
        document.Swap(document_);
        references.swap(references_);
    }
    return result_;
}

bool HttpSchemaRequest::CacheReader::finish() {
    if (worker_.joinable()) {
        worker_.join();
    } else if (!done_) {
        parsed_ = Cache::read(candidate_, definitionsAsText_, entry_);
    }
    done_ = true;
    return parsed_;
}

HttpSchemaRequest::BodyWriter::BodyWriter(std::FILE* file, char* base, std::size_t written, std::size_t room)
    : file_(file), base_(base), room_(room), written_(written), available_(written), backed_(written) {
    worker_ = std::thread([this] { run(); });
}

HttpSchemaRequest::BodyWriter::~BodyWriter() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Nothing more is written: the body may go.
        stopped_ = true;
    }
    changed_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void HttpSchemaRequest::BodyWriter::grow(std::size_t available) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ended_ || available <= available_) return;
        available_ = available;
        if (available_ - written_ < bodyFileChunk) return;
    }
    changed_.notify_one();
}

bool HttpSchemaRequest::BodyWriter::finish(std::size_t& written) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
    }
    changed_.notify_one();
    worker_.join();
    written = written_;
    return !failed_;
}

void HttpSchemaRequest::BodyWriter::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(
            hold, [this] { return stopped_ || ended_ || available_ - written_ >= bodyFileChunk || backed_ < room_; });
        if (stopped_) return;
        if (!ended_ && available_ - written_ < bodyFileChunk) {
            // Nothing to write yet: the next piece of the room beyond the
            // bytes in place is backed. That changes none of its bytes, and
            // the transfer may write into it meanwhile.
            const std::size_t from = std::max(backed_, available_);
            const std::size_t until = from < room_ ? std::min(room_, from + bodyFileChunk) : room_;
            backed_ = until;
            if (until > from) {
                hold.unlock();
                platform::backPagesNow(base_ + from, until - from);
                hold.lock();
            }
            continue;
        }
        const std::size_t until = available_;
        if (until <= written_) return;
        const std::size_t from = written_;
        hold.unlock();
        const bool wrote = std::fwrite(base_ + from, 1, until - from, file_) == until - from;
        hold.lock();
        if (!wrote) {
            failed_ = true;
            return;
        }
        written_ = until;
    }
}

void HttpSchemaRequest::openBodyFile() {
    closeBodyFile(false);
    bodyFile_ = cache_->beginBody(cacheKey(), serviceMode_, bodyFileName_);
    // The body arrives in pieces of a few KiB; it is written from the body
    // buffer in a few calls instead of thousands, with no copy in a write
    // buffer of its own, and on a thread of its own while the transfer goes
    // on (until the buffer has to move).
    bodyWritten_ = 0;
    unbufferBodyFile();
    if (bodyFile_) {
        try {
            bodyWriter_.reset(new BodyWriter(bodyFile_.get(), body_.data(), bodyWritten_,
                                             bodyBackingWanted_ ? body_.capacity() : bodyWritten_));
            bodyBackingWanted_ = false;
        } catch (const std::system_error&) {
            CLI_TRACE_WARN("The schema is written to the cache as it arrives: no thread could be started");
        }
    }
}

void HttpSchemaRequest::unbufferBodyFile() {
    if (bodyFile_ && std::setvbuf(bodyFile_.get(), nullptr, _IONBF, 0) != 0)
        CLI_TRACE_WARN("The schema's cache file keeps its default buffer");
}

bool HttpSchemaRequest::beginBodyInFile() {
    bodyFileWanted_ = false;
    closeBodyFile(false);
    bodyFile_ = cache_->beginBody(cacheKey(), serviceMode_, bodyFileName_);
    bodyWritten_ = 0;
    bodyPending_.clear();
    // The pieces are gathered in a buffer of their own, written to the file
    // when it is full, with no copy in a stream buffer besides.
    unbufferBodyFile();
    bool gathering = true;
    try {
        bodyPending_.reserve(bodyPendingSize);
    } catch (const std::bad_alloc&) {
        gathering = false;
    }
    if (!gathering || !bodyFile_ || !bodyMap_.mapWhileWritten(bodyFile_.get(), announced_)) {
        closeBodyFile(false);
        bodyFileWanted_ = true;
        return false;
    }
    bodyInFile_ = true;
    try {
        // The parse reads the body back from the file's cached pages as it
        // arrives, never through the mapping, whose pages only the parts of
        // the body the command reads are then brought into.
        bodyParser_.reset(new BodyParser(bodyMap_.data(), bodyFile_.get(), announced_));
    } catch (const std::system_error&) {
        CLI_TRACE_WARN("The schema is parsed after its download: no thread could be started");
    }
    return true;
}

bool HttpSchemaRequest::bodyFromFile(bool keepFile) {
    // The parse reads the mapping: it ends before the mapping goes.
    bodyParser_.reset();
    bodyStreamable_ = false;
    bool copied = true;
    try {
        // What the file holds, then what waits to be written to it, which
        // the file is given with the rest of the body.
        body_.assign(bodyMap_.data(), bodyMap_.data() + bodyWritten_);
        body_.insert(body_.end(), bodyPending_.begin(), bodyPending_.end());
    } catch (...) {
        copied = false;
    }
    bodyPending_.clear();
    bodyInFile_ = false;
    bodyMap_.reset();
    if (!keepFile || !copied) closeBodyFile(false);
    return copied;
}

bool HttpSchemaRequest::flushPendingBody() {
    if (bodyPending_.empty()) return true;
    if (std::fwrite(bodyPending_.data(), 1, bodyPending_.size(), bodyFile_.get()) != bodyPending_.size()) return false;
    bodyWritten_ += bodyPending_.size();
    bodyPending_.clear();
    if (bodyParser_) bodyParser_->grow(bodyWritten_);
    return true;
}

void HttpSchemaRequest::stopBodyWriter() {
    if (!bodyWriter_) return;
    std::size_t written = 0;
    const bool wrote = bodyWriter_->finish(written);
    bodyWriter_.reset();
    if (!wrote) {
        CLI_TRACE_WARN("Failed to write the schema to the cache; it is not cached");
        closeBodyFile(false);
        return;
    }
    bodyWritten_ = written;
}

void HttpSchemaRequest::writeBody(bool all) {
    if (bodyWriter_) {
        if (!all) {
            bodyWriter_->grow(body_.size());
            return;
        }
        stopBodyWriter();
    }
    if (!bodyFile_) return;
    const std::size_t pending = body_.size() - bodyWritten_;
    if (pending == 0 || (!all && pending < bodyFileChunk)) return;
    if (std::fwrite(body_.data() + bodyWritten_, 1, pending, bodyFile_.get()) != pending) {
        CLI_TRACE_WARN("Failed to write the schema to the cache; it is not cached");
        closeBodyFile(false);
        return;
    }
    bodyWritten_ = body_.size();
}

bool HttpSchemaRequest::closeBodyFile(bool keep) {
    // A file kept was written whole by writeBody(true); any other is
    // dropped, its writer stopped where it is.
    bodyWriter_.reset();
    bool complete = keep && bodyFile_ != nullptr;
    if (bodyFile_) {
        if (std::fflush(bodyFile_.get()) != 0 || std::ferror(bodyFile_.get()) != 0) complete = false;
        bodyFile_.reset();
    }
    if (bodyFileName_.empty()) return false;
    bool kept = false;
    if (complete) {
        kept = cache_->commitBody(cacheKey(), serviceMode_, lastModified_, receivedSum_.value(), bodyFileName_);
    } else {
        cache_->discardBody(bodyFileName_);
    }
    bodyFileName_.clear();
    return kept;
}

bool HttpSchemaRequest::takesStatus(std::int32_t status) const {
    // A 304 that answers no question is no schema: the server's failure.
    if (!conditional_) return false;
    // A server that refuses the condition itself (a date it cannot take, a
    // header too large for it) would refuse it on every later run: the
    // schema is asked for once more without it. A refused login, or too
    // many requests, says nothing of the condition.
    return status == 304 || (status / 100 == 4 && status != 401 && status != 407 && status != 429);
}

bool HttpSchemaRequest::onRequestComplete(std::int32_t status) {
    if (status / 100 != 2 && takesStatus(status)) {
        if (status == 304) {
            notModified_ = true;
        } else {
            conditionRefused_ = status;
        }
        return true;
    }
    // A body in its file is all there before it is read; one whose last
    // pieces cannot be written is taken into memory (and not cached).
    if (bodyInFile_ && !flushPendingBody()) {
        CLI_TRACE_WARN("Failed to write the schema to the cache; it is not cached");
        if (!bodyFromFile(false)) return false;
    }
    // A body parsed as it arrived is finished below; any other parse ends.
    std::unique_ptr<BodyParser> streamed = std::move(bodyParser_);
    if (status / 100 != 2 || !definitionsAsText_) streamed.reset();
    if (status / 100 != 2) {
        if (status == 401 && bodyLength() != 0) {
            rapidjson::Document reply;
            if (utils::parseJson<utils::parseUtf8Only>(reply, bodyText(), bodyLength()).ok() && reply.IsObject()) {
                rapidjson::Value::ConstMemberIterator messages = reply.FindMember("messages");
                if (messages != reply.MemberEnd() && messages->value.IsArray() && !messages->value.Empty() &&
                    messages->value[0].IsObject()) {
                    const rapidjson::Value& first = messages->value[0];
                    rapidjson::Value::ConstMemberIterator text = first.FindMember("message_l10n");
                    if (text != first.MemberEnd() && text->value.IsString()) {
                        throw AuthenticateException(
                            std::string(text->value.GetString(), text->value.GetStringLength()));
                    }
                }
            }
        }
        // No schema where a storage system serves it: some other web server.
        if (status == 404) {
            throw ServerException(std::string("The server has no REST schema at ") +
                                  (serviceMode_ ? schemaServicePath : schemaPath) +
                                  ": it is not a storage system this client can manage.");
        }
        return false;
    }
    // A body handed over without a transfer of this object (no body file yet)
    // is written out now, before the parse changes the buffer.
    if (!bodyFile_ && bodyFileName_.empty()) {
        bodyFile_ = cache_->beginBody(cacheKey(), serviceMode_, bodyFileName_);
        bodyWritten_ = 0;
    }
    const std::size_t length = bodyLength();
    SchemaReferences references;
    utils::JsonParseResult parsed;
    if (streamed) {
        // The parse only reads the body: the body file is finished while it
        // ends, and written whole only when the body parsed. The room for the
        // terminator was reserved too: the body, which the document refers
        // to, does not move.
        parsed = streamed->finish(schema_, references);
        // A body its file could not give back is parsed from the mapping.
        const bool reparse = !parsed.ok() && streamed->unreadable() && bodyInFile_;
        streamed.reset();
        if (reparse) {
            CLI_TRACE_WARN("The schema's cache file could not be read back; the schema is parsed whole");
            parsed = utils::parseSchemaDeferred(schema_, references, bodyMap_.data(), length);
        }
        if (!bodyInFile_) {
            if (parsed.ok()) {
                writeBody(true);
            } else {
                bodyWriter_.reset();
            }
            body_.push_back('\0');
        }
    } else if (bodyInFile_) {
        // The file holds all of it already.
        parsed = utils::parseSchemaDeferred(schema_, references, bodyMap_.data(), length);
    } else {
        // Written out before a parse in place changes the buffer.
        writeBody(true);
        body_.push_back('\0');
        parsed = definitionsAsText_
                     ? utils::parseSchemaDeferred(schema_, references, body_.data(), length)
                     : utils::parseJsonInsitu<utils::parseSkippingByteOrderMark>(schema_, body_.data(), length);
    }
    // JSON between systems is UTF-8. The parses above take any bytes in
    // strings, so the text was checked as it came (a cached schema is one
    // that passed); outside strings such a byte stopped the parse already.
    if (!receivedText_.valid() && (parsed.ok() || receivedText_.errorOffset() < parsed.result.Offset())) {
        parsed = utils::JsonParseResult();
        parsed.result.Set(rapidjson::kParseErrorStringInvalidEncoding, receivedText_.errorOffset());
    }
    if (!parsed.ok()) {
        // Only a schema that parses is cached.
        closeBodyFile(false);
        schema_.SetObject();
        references_.clear();
        CLI_TRACE_ERROR("The schema does not parse: " + parsed.describe() + " at " +
                        std::to_string(parsed.result.Offset()));
        throwSchemaNotJson(parsed, length);
    }
    if (closeBodyFile(true) && definitionsAsText_)
        cache_->storeIndex(cacheKey(), serviceMode_, lastModified_, schema_, references, bodyText(), length);
    references_.swap(references);
    // A cached copy the download replaced is no longer needed.
    cachedText_.clear();
    cachedText_.shrink_to_fit();
    cachedMap_.reset();
    // A body in its file is what the schema now refers to.
    if (bodyInFile_) {
        cachedMap_ = std::move(bodyMap_);
        bodyInFile_ = false;
    }
    return true;
}

bool HttpSchemaRequest::onResponseData(const char* bytes, std::size_t count) {
    if (count > sizeLimit - received_) {
        tooLarge_ = true;
        closeBodyFile(false);
        return false;
    }
    // Every byte of the body passes here, in order, whichever way it is then
    // kept: the checksum the cache keeps is of what the server sent.
    receivedSum_.feed(bytes, count);
    receivedText_.feed(bytes, count);
    if (bodyToFileWanted_) {
        bodyToFileWanted_ = false;
        if (!beginBodyInFile()) {
            // Kept in memory instead, in room for all of it.
            try {
                body_.reserve(announced_ + 1);
                bodyBackingWanted_ = true;
            } catch (...) {
                bodyStreamable_ = false;
            }
        }
    }
    if (bodyInFile_) {
        const bool fits = count <= announced_ - received_;
        bool kept = fits && (count <= bodyPendingSize - bodyPending_.size() || flushPendingBody());
        if (kept && count > bodyPendingSize) {
            kept = std::fwrite(bytes, 1, count, bodyFile_.get()) == count;
            if (kept) {
                bodyWritten_ += count;
                if (bodyParser_) bodyParser_->grow(bodyWritten_);
            }
        } else if (kept) {
            // Within the room reserved: no allocation. A full buffer is
            // written when the next piece comes, or when the body ends.
            bodyPending_.insert(bodyPending_.end(), bytes, bytes + count);
        }
        if (kept) {
            received_ += count;
            return true;
        }
        // More than announced goes to memory after what the file holds; a
        // file that could not be written is dropped.
        if (fits) CLI_TRACE_WARN("Failed to write the schema to the cache; it is not cached");
        if (!bodyFromFile(!fits)) return false;
    }
    // A body beyond its reserved room (and the terminator's) moves the
    // buffer: a parse running over it ends, and the whole body is parsed
    // when it is complete.
    if (bodyParser_ && count + 1 > body_.capacity() - body_.size()) bodyParser_.reset();
    // A writer over it writes what is in place, and the rest is written here.
    if (bodyWriter_ && count + 1 > body_.capacity() - body_.size()) stopBodyWriter();
    if (bodyBackingWanted_ && count + 1 > body_.capacity() - body_.size()) bodyBackingWanted_ = false;
    if (bodyParser_ == nullptr && count + 1 > body_.capacity() - body_.size()) bodyStreamable_ = false;
    const bool first = body_.empty();
    try {
        body_.insert(body_.end(), bytes, bytes + count);
    } catch (...) {
        return false;
    }
    received_ += count;
    if (first && bodyStreamable_) {
        try {
            bodyParser_.reset(new BodyParser(body_.data()));
        } catch (const std::system_error&) {
            CLI_TRACE_WARN("The schema is parsed after its download: no thread could be started");
        }
    }
    if (bodyParser_) bodyParser_->grow(body_.size());
    if (bodyFileWanted_) {
        bodyFileWanted_ = false;
        openBodyFile();
    }
    if (bodyBackingWanted_) {
        bodyBackingWanted_ = false;
        platform::backPagesNow(body_.data() + body_.size(), body_.capacity() - body_.size());
    }
    writeBody(false);
    return true;
}

void HttpSchemaRequest::onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                                         const char* valueEnd) {
    if (equalsNoCase(nameBegin, nameEnd, "Content-Length")) {
        // Room for the announced body (within the limit) in one piece, so
        // that growing the buffer never holds two copies of it.
        const std::string text(valueBegin, valueEnd);
        char* end = nullptr;
        const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
        if (end != text.c_str() && *end == '\0' && length <= sizeLimit) {
            if (definitionsAsText_ && received_ == 0 && length != 0 && cache_->folder()) {
                // Written to its cache file alone and parsed from there as
                // it arrives.
                announced_ = static_cast<std::size_t>(length);
                bodyToFileWanted_ = true;
                bodyStreamable_ = true;
                return;
            }
            try {
                body_.reserve(static_cast<std::size_t>(length) + 1);
                // A body that fits the room is parsed while it arrives.
                bodyStreamable_ = definitionsAsText_ && body_.empty();
                // The room is backed ahead of the body instead of by a page
                // fault per page as it arrives: by the body writer between
                // its writes, or else in one call when the first bytes come.
                bodyBackingWanted_ = true;
            } catch (...) {}
        }
        return;
    }
    if (!equalsNoCase(nameBegin, nameEnd, lastModifiedKey)) return;
    // The text goes back as "If-Modified-Since" on every later run: only an
    // HTTP date, which is short and holds no line break, is kept.
    if (!isHttpDate(std::string(valueBegin, valueEnd))) {
        CLI_TRACE_WARN("Ignored a Last-Modified header that is no HTTP date (" + std::to_string(valueEnd - valueBegin) +
                       " bytes)");
        return;
    }
    lastModified_.assign(valueBegin, valueEnd);
    CLI_TRACE_INFO(std::string("Got ") + lastModifiedKey + " to be: " + lastModified_);
}

}  // namespace cli
