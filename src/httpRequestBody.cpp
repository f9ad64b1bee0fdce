// Request bodies: JSON and multipart form data.
#include "httpRequestBody.h"

#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "exceptions.h"
#include "r_mem.h"

namespace cli {

// ---- wiped memory -----------------------------------------------------------

namespace {

// Room for one 64-bit length in front of each block. Eight bytes also keep the pointer handed out
// aligned for 8-byte values.
constexpr std::size_t sizePrefix = 8;

}  // namespace

// Malloc(100) takes 108 bytes from the heap, stores 100 in the first eight and returns the address
// after them. Null stands for a size of zero as well as for a failed allocation.
void* WipingAllocator::Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size + sizePrefix));
    if (block == nullptr) return nullptr;
    const std::uint64_t n = size;
    std::memcpy(block, &n, sizePrefix);
    return block + sizePrefix;
}

void* WipingAllocator::Realloc(void* originalPtr, std::size_t originalSize, std::size_t newSize) {
    (void)originalSize;
    // The old length is read from the block's own prefix, so the size the caller passes plays no
    // part.
    if (originalPtr == nullptr) return Malloc(newSize);
    if (newSize == 0) {
        Free(originalPtr);
        return nullptr;
    }
    // A fresh block and a wiped old one, so that no copy of the old bytes is
    // left behind in memory the heap takes back.
    void* fresh = Malloc(newSize);
    // The old block is left whole and still belongs to the caller, as with std::realloc.
    if (fresh == nullptr) return nullptr;
    std::uint64_t oldSize = 0;
    std::memcpy(&oldSize, static_cast<unsigned char*>(originalPtr) - sizePrefix, sizePrefix);
    // When a block of 100 bytes shrinks to 40, only 40 are copied; Free then wipes all 100 of the
    // old one.
    std::memcpy(fresh, originalPtr, static_cast<std::size_t>(std::min<std::uint64_t>(oldSize, newSize)));
    Free(originalPtr);
    return fresh;
}

// Takes only pointers that Malloc or Realloc of this class returned: for another one the eight
// bytes in front would be read as a length.
void WipingAllocator::Free(void* ptr) {
    if (ptr == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(ptr) - sizePrefix;
    std::uint64_t n = 0;
    std::memcpy(&n, block, sizePrefix);
    // The wipe must come before std::free, and goes through a library call because the compiler
    // may drop a plain fill of memory that is about to be freed.
    R_MEM_cleanse(ptr, static_cast<std::size_t>(n));
    std::free(block);
}

// ---- JSON body --------------------------------------------------------------

namespace {

// Takes the value over into the document and writes it as compact JSON into
// the buffer; both wipe what they give up.
template <class Document>
void takeAndWrite(Document& document, WipingStringBuffer& buffer, WipingValue& value) {
    document.SetNull();
    // RapidJSON assignment moves, which leaves the caller's value null. The cast selects the
    // value's assignment instead of the document's. Strings and members are not copied, so a value
    // built with another allocator than this document's would still depend on that one's memory.
    static_cast<WipingValue&>(document) = value.Move();
    buffer.Clear();
    // A null value leaves the buffer empty, a body of 0 bytes, where the writer would have put the
    // four characters "null".
    if (!document.IsNull()) {
        rapidjson::Writer<WipingStringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator> writer(buffer);
        document.Accept(writer);
    }
}

}  // namespace

HttpJsonBodyProvider::HttpJsonBodyProvider() = default;
HttpJsonBodyProvider::~HttpJsonBodyProvider() = default;

void HttpJsonBodyProvider::setJson(WipingValue& value) { takeAndWrite(document_, buffer_, value); }

// The pointer holds until the next setJson(). libcurl does not copy what CURLOPT_POSTFIELDS points
// to, so the provider must outlive the transfer.
const char* HttpJsonBodyProvider::data() { return buffer_.GetString(); }

std::int64_t HttpJsonBodyProvider::size() { return static_cast<std::int64_t>(buffer_.GetSize()); }

void HttpJsonBodyProvider::addContentTypeHeader(HttpHeaders& headers) {
    headers.emplace_back("Content-Type", "application/json");
}

// ---- form data --------------------------------------------------------------

std::string HttpFormData::makeBoundary() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string boundary = "halvcmdBoundary";
    // The modulus is the number of characters without the array's closing NUL, which therefore
    // cannot be picked. The result has 15 + 16 = 31 characters, within the 70 that multipart
    // allows.
    for (int i = 0; i < 16; ++i) boundary += alphabet[std::rand() % 62];
    return boundary;
}

HttpFormData::HttpFormData() : HttpFormData(makeBoundary()) {}

// The delimiters are built once, so that size() counts the same texts that read() sends. The end
// iterator for current_ needs parts_ to be constructed already, which the order of the members in
// the class ensures.
HttpFormData::HttpFormData(const std::string& boundary)
    : boundary_(boundary),
      opening_("--" + boundary + "\r\n"),
      separator_("\r\n--" + boundary + "\r\n"),
      closing_("\r\n--" + boundary + "--"),
      current_(parts_.end()) {}

void HttpFormData::addPart(const std::shared_ptr<HttpFormDataSourceBase>& source) {
    parts_.push_back(source);
    // The end position means that no part is current, and the first part added becomes it. Add
    // every part before the first read(): once all parts are sent the position is the end again,
    // and another addPart() would point it back to the first.
    if (current_ == parts_.end()) current_ = parts_.begin();
}

void HttpFormData::addContentTypeHeader(HttpHeaders& headers) const {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary_);
}

// With the boundary "X" the opening delimiter has 5 bytes, the separator 7 and the closing one 7,
// so parts of 10 and 20 bytes give 5 + 10 + 7 + 20 + 7 = 49. Asking a file part for its size also
// fixes how much it will send, so this call belongs before the first read().
std::int64_t HttpFormData::size() {
    std::int64_t total = 0;
    bool first = true;
    for (const std::shared_ptr<HttpFormDataSourceBase>& source : parts_) {
        const std::int64_t partSize = source->size();
        // One part of unknown length makes the whole length unknown; the request is then sent
        // chunked.
        if (partSize < 0) return -1;
        total += static_cast<std::int64_t>(first ? opening_.size() : separator_.size()) + partSize;
        first = false;
    }
    return total + static_cast<std::int64_t>(closing_.size());
}

// The upload callback asks this after a short read, to tell a failed source from the regular end
// of the body.
bool HttpFormData::hasError() {
    for (const std::shared_ptr<HttpFormDataSourceBase>& source : parts_) {
        if (source->hasError()) return true;
    }
    return false;
}

// One file part is enough for the request to trace its whole body as byte counts only.
bool HttpFormData::hasBinaryData() {
    for (const std::shared_ptr<HttpFormDataSourceBase>& source : parts_) {
        if (source->isFile()) return true;
    }
    return false;
}

// Sends a delimiter across as many read() calls as it takes, with offset_ keeping the place. A
// 7-byte separator with room for 4 copies 4 and returns false; the next call copies 3, sets
// offset_ back to 0 for the next delimiter and returns true.
bool HttpFormData::copyDelimiter(const std::string& text, char* buffer, std::size_t room, std::size_t& written) {
    const std::size_t rest = text.size() - static_cast<std::size_t>(offset_);
    const std::size_t n = std::min(rest, room);
    std::memcpy(buffer, text.data() + offset_, n);
    offset_ += n;
    written += n;
    if (offset_ < text.size()) return false;
    offset_ = 0;
    return true;
}

// Fills the buffer across the borders of parts and delimiters. It returns less than `length` only
// once the closing delimiter is out, because a short count tells the caller that the body has
// ended.
std::size_t HttpFormData::read(char* buffer, std::size_t length) {
    std::size_t written = 0;
    while (state_ != done && written < length) {
        const std::size_t room = length - written;
        switch (state_) {
        case opening:
            // A form without parts is the closing delimiter alone, as size() counts it.
            if (current_ == parts_.end()) {
                state_ = closing;
            } else if (copyDelimiter(opening_, buffer + written, room, written)) {
                state_ = part;
            }
            break;
        case part: {
            const std::size_t n = (*current_)->read(buffer + written, room);
            written += n;
            // A part ends by delivering less than it was asked for. One whose last byte just fills
            // the buffer stays current and returns 0 on the next call, so a source must not return
            // short before its end.
            if (n < room) {
                ++current_;
                state_ = current_ == parts_.end() ? closing : separator;
            }
            break;
        }
        case separator:
            if (copyDelimiter(separator_, buffer + written, room, written)) state_ = part;
            break;
        case closing:
            if (copyDelimiter(closing_, buffer + written, room, written)) state_ = done;
            break;
        case done: break;
        }
    }
    return written;
}

std::string escapeFormFieldValue(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// Leaves the header line open: the file part appends its filename parameter, the others end the
// line.
std::string dispositionOf(const std::string& fieldName) {
    return "Content-Disposition: form-data; name=\"" + escapeFormFieldValue(fieldName) + "\"";
}

// Copies the rest of `text` from `offset`, as much as fits.
std::size_t copyRest(const std::string& text, std::size_t& offset, char* buffer, std::size_t length) {
    // The offset never passes the end of the text, so the subtraction cannot wrap; once all is
    // copied the result is 0.
    const std::size_t n = std::min(text.size() - offset, length);
    std::memcpy(buffer, text.data() + offset, n);
    offset += n;
    return n;
}

}  // namespace

// ---- file part --------------------------------------------------------------

HttpFormDataSourceFile::HttpFormDataSourceFile(const std::string& fieldName, const std::string& path)
    : path_(path),
      header_(dispositionOf(fieldName) + "; filename=\"" + escapeFormFieldValue(fs::getFileName(path)) +
              "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n") {
    // Opening the file here reports an unreadable one before any request is made.
    fs::OpenResult opened = fs::openForReading(path);
    if (!opened.file) throw FailedToOpenFileForReadException(path);
    file_ = opened.file;
}

bool HttpFormDataSourceFile::hasError() { return shortFile_ || std::ferror(file_.get()) != 0; }

std::int64_t HttpFormDataSourceFile::size() {
    const std::int64_t content = fs::getFileSize(file_);
    if (content < 0) throw FileGetSizeException(path_);
    // From now on read() keeps to this length, even if the file grows.
    expected_ = content;
    return static_cast<std::int64_t>(header_.size()) + content;
}

std::size_t HttpFormDataSourceFile::read(char* buffer, std::size_t length) {
    std::size_t n = copyRest(header_, headerOffset_, buffer, length);
    if (n == length) return n;
    std::size_t want = length - n;
    // With 1000 bytes announced, 900 sent and room for 400, only 100 are read, and that short
    // count ends the part. Without a prior size() the file is read to its end.
    if (expected_ >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, expected_ - sent_));
    if (want == 0) return n;
    const std::size_t got = std::fread(buffer + n, 1, want, file_.get());
    sent_ += static_cast<std::int64_t>(got);
    if (got < want) {
        // A read error is told apart from the end of the file, which is a regular end as long as
        // no length was announced.
        if (std::ferror(file_.get()) != 0) throw FileReadException(path_);
        if (expected_ >= 0) {
            // The file shrank after its size was sent: the promised body
            // cannot be completed, and padding it would send wrong data.
            shortFile_ = true;
            throw FileReadException(path_);
        }
    }
    return n + got;
}

// ---- JSON part --------------------------------------------------------------

HttpFormDataSourceJson::HttpFormDataSourceJson(const std::string& fieldName)
    : header_(dispositionOf(fieldName) +
              "\r\nContent-Type: application/json\r\nContent-Transfer-Encoding: binary\r\n\r\n") {}

HttpFormDataSourceJson::~HttpFormDataSourceJson() = default;

// Call it before size() and read(): the read offsets are not set back for a new value.
void HttpFormDataSourceJson::setJson(WipingValue& value) { takeAndWrite(document_, buffer_, value); }

std::int64_t HttpFormDataSourceJson::size() { return static_cast<std::int64_t>(header_.size() + buffer_.GetSize()); }

std::size_t HttpFormDataSourceJson::read(char* buffer, std::size_t length) {
    std::size_t n = copyRest(header_, headerOffset_, buffer, length);
    const std::size_t rest = buffer_.GetSize() - contentOffset_;
    // While the part header still fills the whole buffer there is no room left and nothing of the
    // JSON is copied.
    const std::size_t m = std::min(rest, length - n);
    std::memcpy(buffer + n, buffer_.GetString() + contentOffset_, m);
    contentOffset_ += m;
    return n + m;
}

// ---- text part --------------------------------------------------------------

HttpFormDataSourceText::HttpFormDataSourceText(const std::string& fieldName, const std::string& text)
    : text_(text), header_(dispositionOf(fieldName) + "\r\nContent-Type: text/plain\r\n\r\n") {}

std::int64_t HttpFormDataSourceText::size() { return static_cast<std::int64_t>(header_.size() + text_.size()); }

std::size_t HttpFormDataSourceText::read(char* buffer, std::size_t length) {
    std::size_t n = copyRest(header_, headerOffset_, buffer, length);
    // With a header of 80 bytes, a text of 20 and a buffer of 90, the first call returns 80 + 10
    // and the second 10, which ends the part.
    n += copyRest(text_, textOffset_, buffer + n, length - n);
    return n;
}

}  // namespace cli
