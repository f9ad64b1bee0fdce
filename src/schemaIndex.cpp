// The index of a cached schema: its writer and its bounded reader.
//
// Layout (integers little-endian; a text is its u32 length and its bytes):
//   magic "HALVSIDX", u32 format
//   u64 body length, text validator
//   u32 member count, then per top-level member of the document in order:
//     text name, u8 kind and
//       kind parsed:  text, the member's value as JSON
//       kind text:    u64 offset, u64 length of the value's text in the body
//       kind texts:   u32 count, then per member: text name, u64 offset,
//                     u64 length (an object of texts: definitions, paths)
//   u32 reference count, then per reference: u32 definition, text
//   u64 checksum of every byte before it
#include "schemaIndex.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>
// The hash is compiled in from the header alone.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {
namespace utils {

namespace {

const char magic[8] = {'H', 'A', 'L', 'V', 'S', 'I', 'D', 'X'};
constexpr std::uint32_t format = 1;

enum Kind : unsigned char { parsedKind = 0, textKind = 1, textsKind = 2 };

}  // namespace

void StreamChecksum::feed(const char* bytes, std::size_t size) {
    while (size != 0 && pendingSize_ != 0) {
        pending_[pendingSize_++] = *bytes++;
        --size;
        if (pendingSize_ == 8) {
            word(pending_);
            pendingSize_ = 0;
        }
    }
    for (; size >= 8; bytes += 8, size -= 8) word(bytes);
    for (; size != 0; --size) pending_[pendingSize_++] = *bytes++;
}

std::uint64_t StreamChecksum::finish() {
    std::uint64_t tail = 0;
    for (std::size_t at = 0, shift = 0; at < pendingSize_; ++at, shift += 8)
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(pending_[at])) << shift;
    hash_ = (hash_ ^ tail) * prime;
    return hash_ ^ (hash_ >> 32);
}

void StreamChecksum::word(const char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, 8);
    hash_ = (hash_ ^ value) * prime;
    hash_ ^= hash_ >> 29;
}

std::uint64_t schemaIndexChecksum(const char* bytes, std::size_t size) {
    StreamChecksum sum(size);
    sum.feed(bytes, size);
    return sum.finish();
}

struct SchemaBodyChecksum::State {
    XXH3_state_t hash;
};

SchemaBodyChecksum::SchemaBodyChecksum() : state_(new State) { XXH3_64bits_reset(&state_->hash); }
SchemaBodyChecksum::~SchemaBodyChecksum() = default;
SchemaBodyChecksum::SchemaBodyChecksum(SchemaBodyChecksum&&) noexcept = default;
SchemaBodyChecksum& SchemaBodyChecksum::operator=(SchemaBodyChecksum&&) noexcept = default;

void SchemaBodyChecksum::feed(const char* bytes, std::size_t size) { XXH3_64bits_update(&state_->hash, bytes, size); }

std::uint64_t SchemaBodyChecksum::value() const { return XXH3_64bits_digest(&state_->hash); }

namespace {

const char checksumForm[] = "xxh3:";
constexpr std::size_t checksumFormLength = sizeof checksumForm - 1;
constexpr std::size_t checksumDigits = 16;

}  // namespace

std::string SchemaBodyChecksum::text(std::uint64_t value) {
    char digits[checksumDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return checksumForm + std::string(digits);
}

SchemaBodyChecksum::Kept SchemaBodyChecksum::read(const char* text, std::size_t length, std::uint64_t& value) {
    const bool current =
        length == checksumFormLength + checksumDigits && std::memcmp(text, checksumForm, checksumFormLength) == 0;
    if (!current && length != checksumDigits) return Kept::none;
    const char* digits = current ? text + checksumFormLength : text;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < checksumDigits; ++i) {
        const char c = digits[i];
        const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0) return Kept::none;
        number = (number << 4) | static_cast<std::uint64_t>(digit);
    }
    if (!current) return Kept::earlier;
    value = number;
    return Kept::value;
}

bool schemaBodyChecksumOfFile(std::FILE* file, std::uint64_t size, std::uint64_t& sum) {
    const platform::FileReader reader(file);
    if (!reader.valid()) return false;
    // Large pieces keep the calls few; the buffer is the only memory taken.
    std::vector<char> piece(256 * 1024);
    SchemaBodyChecksum body;
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        if (!reader.readAt(piece.data(), wanted, at)) return false;
        body.feed(piece.data(), wanted);
        at += wanted;
    }
    sum = body.value();
    return true;
}

namespace {

// Where the index goes: counted only (to know its size before it is
// written), into a string, or into a file through a buffer of its own with
// its checksum taken on the way (an index of a large schema is never whole
// in memory).
class Writer {
public:
    enum class Sink { count, string, file };
    explicit Writer(Sink sink) : sink_(sink) {}
    // Into `file`, with the checksum of the `size` bytes to come.
    Writer(std::FILE* file, std::size_t size) : sink_(Sink::file), file_(file), sum_(size) {
        buffer_.reserve(fileBuffer);
    }
    void u8(unsigned char value) { raw(reinterpret_cast<const char*>(&value), 1); }
    void u32(std::uint32_t value) { put(value, 4); }
    void u64(std::uint64_t value) { put(value, 8); }
    void text(const char* bytes, std::size_t size) {
        u32(static_cast<std::uint32_t>(size));
        raw(bytes, size);
    }
    void raw(const char* bytes, std::size_t size) {
        counted_ += size;
        if (sink_ == Sink::string) {
            out_.append(bytes, size);
        } else if (sink_ == Sink::file) {
            if (buffer_.size() + size > fileBuffer) flush();
            buffer_.insert(buffer_.end(), bytes, bytes + size);
        }
    }
    std::size_t size() const { return counted_; }
    std::string& out() { return out_; }
    // The file sink: writes what is buffered and the checksum after it;
    // false when a write failed.
    bool finish() {
        flush();
        char little[8];
        littleEndian(sum_.finish(), little, 8);
        if (!failed_ && std::fwrite(little, 1, 8, file_) != 8) failed_ = true;
        return !failed_;
    }

private:
    static constexpr std::size_t fileBuffer = 64 * 1024;
    static void littleEndian(std::uint64_t value, char* out, int bytes) {
        for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    void put(std::uint64_t value, int bytes) {
        char little[8];
        littleEndian(value, little, bytes);
        raw(little, static_cast<std::size_t>(bytes));
    }
    void flush() {
        if (buffer_.empty()) return;
        sum_.feed(buffer_.data(), buffer_.size());
        if (!failed_ && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
        buffer_.clear();
    }
    const Sink sink_;
    std::size_t counted_ = 0;
    std::string out_;
    std::FILE* file_ = nullptr;
    StreamChecksum sum_{0};
    std::vector<char> buffer_;
    bool failed_ = false;
};

// Reads within the index only: every read past its end fails, and a failed
// reader stays failed.
class Reader {
public:
    Reader(const char* bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}

    bool u8(unsigned char& value) {
        std::uint64_t wide = 0;
        if (!get(wide, 1)) return false;
        value = static_cast<unsigned char>(wide);
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!get(wide, 4)) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }
    bool u64(std::uint64_t& value) { return get(value, 8); }
    bool text(const char*& bytes, std::uint32_t& size) {
        if (!u32(size) || size > left()) return fail();
        bytes = at_;
        at_ += size;
        return true;
    }
    bool raw(const char*& bytes, std::size_t size) {
        if (size > left()) return fail();
        bytes = at_;
        at_ += size;
        return true;
    }
    std::size_t left() const { return failed_ ? 0 : static_cast<std::size_t>(end_ - at_); }

private:
    bool get(std::uint64_t& value, int bytes) {
        if (left() < static_cast<std::size_t>(bytes)) return fail();
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at_[i])) << (8 * i);
        at_ += bytes;
        return true;
    }
    bool fail() {
        failed_ = true;
        return false;
    }

    const char* at_;
    const char* const end_;
    bool failed_ = false;
};

// A string of the document that the deferred parse left as text in the body.
bool inBody(const rapidjson::Value& value, const char* text, std::size_t length) {
    if (!value.IsString()) return false;
    const char* begin = value.GetString();
    // Compared as addresses: a copied string lives elsewhere.
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    const auto base = reinterpret_cast<std::uintptr_t>(text);
    return at >= base && at - base <= length && value.GetStringLength() <= length - (at - base);
}

bool isTextObject(const rapidjson::Value& value, const char* text, std::size_t length) {
    if (!value.IsObject() || value.MemberCount() == 0) return false;
    for (const auto& member : value.GetObject()) {
        if (!inBody(member.value, text, length)) return false;
    }
    return true;
}

void place(Writer& out, const rapidjson::Value& value, const char* text) {
    out.u64(static_cast<std::uint64_t>(value.GetString() - text));
    out.u64(value.GetStringLength());
}

// A place in the body, checked against it.
bool readPlace(Reader& in, std::size_t length, rapidjson::SizeType& offset, rapidjson::SizeType& size) {
    std::uint64_t at = 0;
    std::uint64_t count = 0;
    if (!in.u64(at) || !in.u64(count)) return false;
    if (at > length || count > length - at || count > std::numeric_limits<rapidjson::SizeType>::max()) return false;
    offset = static_cast<rapidjson::SizeType>(at);
    size = static_cast<rapidjson::SizeType>(count);
    return true;
}

// The members of the index, fed to the document as a parse feeds it: the
// members of each object gather on the document's stack and are placed in
// one piece when it ends.
bool decodeMembers(Reader& in, const char* text, std::size_t length, rapidjson::Document& document) {
    std::uint32_t members = 0;
    if (!in.u32(members) || !document.StartObject()) return false;
    for (std::uint32_t i = 0; i < members; ++i) {
        const char* name = nullptr;
        std::uint32_t nameSize = 0;
        unsigned char kind = 0;
        if (!in.text(name, nameSize) || !in.u8(kind) || !document.Key(name, nameSize, true)) return false;
        if (kind == parsedKind) {
            const char* json = nullptr;
            std::uint32_t jsonSize = 0;
            if (!in.text(json, jsonSize)) return false;
            rapidjson::Document parsed;
            if (!parseJson(parsed, json, jsonSize).ok() || !parsed.Accept(document)) return false;
        } else if (kind == textKind) {
            rapidjson::SizeType offset = 0;
            rapidjson::SizeType size = 0;
            if (!readPlace(in, length, offset, size) || !document.String(text + offset, size, false)) return false;
        } else if (kind == textsKind) {
            std::uint32_t count = 0;
            if (!in.u32(count) || count == 0 || !document.StartObject()) return false;
            for (std::uint32_t j = 0; j < count; ++j) {
                const char* key = nullptr;
                std::uint32_t keySize = 0;
                rapidjson::SizeType offset = 0;
                rapidjson::SizeType size = 0;
                if (!in.text(key, keySize) || !readPlace(in, length, offset, size) ||
                    !document.Key(key, keySize, true) || !document.String(text + offset, size, false)) {
                    return false;
                }
            }
            if (!document.EndObject(count)) return false;
        } else {
            return false;
        }
    }
    return document.EndObject(members);
}

bool decode(Reader& in, const std::string& validator, const char* text, std::size_t length,
            rapidjson::Document& document, SchemaReferences& references) {
    const char* head = nullptr;
    std::uint32_t version = 0;
    std::uint64_t bodyLength = 0;
    const char* stamp = nullptr;
    std::uint32_t stampSize = 0;
    if (!in.raw(head, sizeof magic) || std::memcmp(head, magic, sizeof magic) != 0 || !in.u32(version) ||
        version != format || !in.u64(bodyLength) || bodyLength != length || !in.text(stamp, stampSize) ||
        stampSize != validator.size() || std::memcmp(stamp, validator.data(), stampSize) != 0) {
        return false;
    }
    bool decoded = false;
    const auto generate = [&](rapidjson::Document& target) {
        decoded = decodeMembers(in, text, length, target);
        return decoded;
    };
    document.Populate(generate);
    if (!decoded) return false;
    std::uint32_t count = 0;
    // Each reference takes at least 8 bytes of the index.
    if (!in.u32(count) || count > in.left() / 8) return false;
    references.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t definition = 0;
        const char* reference = nullptr;
        std::uint32_t size = 0;
        if (!in.u32(definition) || !in.text(reference, size)) return false;
        references.emplace_back(definition, std::string(reference, size));
    }
    return in.left() == 0;
}

}  // namespace

std::uint64_t schemaIndexLimit(std::uint64_t length) {
    // A body of tiny members gives an index a few times its size.
    return 4 * length + 64 * 1024;
}

namespace {

// Everything of the index before its checksum; false when the document
// cannot be given by an index.
bool encodeIndexBody(Writer& out, const rapidjson::Value& document, const SchemaReferences& references,
                     const char* text, std::size_t length, const std::string& validator) {
    out.raw(magic, sizeof magic);
    out.u32(format);
    out.u64(length);
    out.text(validator.data(), validator.size());
    out.u32(document.MemberCount());
    for (const auto& member : document.GetObject()) {
        out.text(member.name.GetString(), member.name.GetStringLength());
        const rapidjson::Value& value = member.value;
        if (inBody(value, text, length)) {
            out.u8(textKind);
            place(out, value, text);
        } else if (isTextObject(value, text, length)) {
            out.u8(textsKind);
            out.u32(value.MemberCount());
            for (const auto& inner : value.GetObject()) {
                out.text(inner.name.GetString(), inner.name.GetStringLength());
                place(out, inner.value, text);
            }
        } else {
            rapidjson::StringBuffer json;
            rapidjson::Writer<rapidjson::StringBuffer> writer(json);
            if (!value.Accept(writer)) return false;
            // A number the writer cannot give back exactly keeps the body
            // from having an index.
            rapidjson::Document back;
            if (!parseJson(back, json.GetString(), json.GetSize()).ok() || back != value) return false;
            out.u8(parsedKind);
            out.text(json.GetString(), json.GetSize());
        }
    }
    out.u32(static_cast<std::uint32_t>(references.size()));
    for (const auto& reference : references) {
        out.u32(reference.first);
        out.text(reference.second.data(), reference.second.size());
    }
    return true;
}

}  // namespace

namespace {

// The size of the index before its checksum; false when the document
// cannot be given by an index or the index would pass its limit.
bool countIndex(const rapidjson::Value& document, const SchemaReferences& references, const char* text,
                std::size_t length, const std::string& validator, std::size_t& size) {
    if (!document.IsObject() || validator.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    Writer counter(Writer::Sink::count);
    if (!encodeIndexBody(counter, document, references, text, length, validator) ||
        counter.size() + 8 > schemaIndexLimit(length)) {
        return false;
    }
    size = counter.size();
    return true;
}

}  // namespace

std::string encodeSchemaIndex(const rapidjson::Value& document, const SchemaReferences& references, const char* text,
                              std::size_t length, const std::string& validator) {
    std::size_t size = 0;
    if (!countIndex(document, references, text, length, validator, size)) return std::string();
    Writer out(Writer::Sink::string);
    out.out().reserve(size + 8);
    if (!encodeIndexBody(out, document, references, text, length, validator)) return std::string();
    std::string& bytes = out.out();
    out.u64(schemaIndexChecksum(bytes.data(), bytes.size()));
    return std::move(out.out());
}

bool decodeSchemaIndex(const char* index, std::size_t size, const std::string& validator, const char* text,
                       std::size_t length, rapidjson::Document& document, SchemaReferences& references) {
    rapidjson::Document decoded;
    SchemaReferences found;
    std::uint64_t sum = 0;
    if (size < 8 || size > schemaIndexLimit(length)) return false;
    Reader tail(index + size - 8, 8);
    if (!tail.u64(sum) || sum != schemaIndexChecksum(index, size - 8)) return false;
    Reader in(index, size - 8);
    if (!decode(in, validator, text, length, decoded, found)) return false;
    document.Swap(decoded);
    references.swap(found);
    return true;
}

bool readSchemaIndexFile(const fs::NativePathPtr& folder, const std::string& name, const std::string& validator,
                         const char* text, std::size_t length, rapidjson::Document& document,
                         SchemaReferences& references) {
    if (!folder || folder->isEmpty()) return false;
    const fs::OpenResult opened = fs::openForReading(folder, name);
    if (!opened.file) return false;
    const std::int64_t size = fs::getFileSize(opened.file);
    if (size < 0 || static_cast<std::uint64_t>(size) > schemaIndexLimit(length)) {
        CLI_TRACE_WARN("Schema index of " + std::to_string(size) + " bytes ignored");
        return false;
    }
    // Read from the file's cached pages, not copied; every read of the
    // decoder stays inside the `size` bytes mapped.
    platform::MappedFile bytes;
    if (!bytes.map(opened.file.get(), static_cast<std::size_t>(size))) return false;
    if (!decodeSchemaIndex(bytes.data(), bytes.size(), validator, text, length, document, references)) {
        CLI_TRACE_INFO("Schema index " + name + " not used: it is not one of the cached schema");
        return false;
    }
    return true;
}

void writeSchemaIndexFile(const fs::NativePathPtr& folder, const std::string& name, const rapidjson::Value& document,
                          const SchemaReferences& references, const char* text, std::size_t length,
                          const std::string& validator) {
    if (!folder || folder->isEmpty()) return;
    std::size_t size = 0;
    if (!countIndex(document, references, text, length, validator, size)) {
        fs::removeFile(folder, name);
        return;
    }
    // One temporary name per process, so that two runs never write into one
    // file; one left by an ended run of the same number is replaced.
    const std::string temporary = name + "." + std::to_string(::getpid()) + ".tmp";
    bool written = false;
    if (fs::removeFile(folder, temporary)) {
        const fs::FileHandle file = fs::createCacheFile(folder, temporary);
        if (file) {
            Writer out(file.get(), size);
            written = encodeIndexBody(out, document, references, text, length, validator) && out.size() == size &&
                      out.finish() && std::fflush(file.get()) == 0;
        }
    }
    const std::string path = folder->toString();
    if (written && fs::replaceFile(fs::appendPath(path, temporary), fs::appendPath(path, name))) return;
    CLI_TRACE_WARN("Failed to write the schema index " + fs::appendPath(path, name));
    fs::removeFile(folder, temporary);
    fs::removeFile(folder, name);
}

}  // namespace utils
}  // namespace cli
