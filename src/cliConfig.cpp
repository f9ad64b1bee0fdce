// config.json: read with comments allowed, written through a temporary file
// with the previous version kept as the backup.
#include "cliConfig.h"

#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "exceptionJson.h"
#include "exceptions.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {
namespace Config {

namespace {
const std::int64_t maxConfigSize = 16 * 1024 * 1024;
}  // namespace

// ---- Transaction -------------------------------------------------------------

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transaction::~Transaction() = default;

std::shared_ptr<Transaction> Transaction::open(std::weak_ptr<Transaction>& slot) {
    if (std::shared_ptr<Transaction> live = slot.lock()) return live;
    std::shared_ptr<Transaction> created;
    try {
        created = std::make_shared<Transaction>(std::unique_ptr<Impl>(new RealImpl()));
    } catch (const std::exception& e) {
        CLI_TRACE_WARN(std::string("Failed to open configuration with: ") + e.what());
        created = std::make_shared<Transaction>(std::unique_ptr<Impl>(new DevNullImpl(e.what())));
    }
    slot = created;
    return created;
}

rapidjson::Document& Transaction::document() { return impl_->document_; }

void Transaction::commit() { impl_->commit(); }

void Transaction::markModified() { impl_->markModified(); }

bool Transaction::isModified() const { return impl_->isModified(); }

// ---- Impl --------------------------------------------------------------------

Transaction::Impl::Impl() { document_.SetObject(); }

Transaction::Impl::~Impl() = default;

// ---- RealImpl ----------------------------------------------------------------

Transaction::RealImpl::RealImpl() : RealImpl(fs::getSettingsFolder()) {}

Transaction::RealImpl::RealImpl(fs::NativePathPtr folder) : folder_(std::move(folder)) {
    if (!folder_ || folder_->isEmpty()) throw std::runtime_error("Failed to obtain config directory");

    fs::OpenResult opened = fs::openForReading(folder_, configFileName);
    if (opened.failed) throw std::runtime_error("Error occurred while opening file");
    if (opened.file) {
        hadFile_ = true;
    } else {
        // A damaged or unreadable backup counts as no file.
        opened = fs::openForReading(folder_, configBackupFileName);
        if (!opened.file) return;
    }

    // The configuration holds a few settings and certificates; anything far
    // larger is not one.
    const std::int64_t size = fs::getFileSize(opened.file);
    if (size < 0 || size > maxConfigSize) {
        throw std::runtime_error("The configuration file is larger than " + std::to_string(maxConfigSize) + " bytes");
    }
    char buffer[1024];
    rapidjson::FileReadStream in(opened.file.get(), buffer, sizeof buffer);
    rapidjson::Document parsed;
    const utils::JsonParseResult result =
        utils::parseJsonStream<rapidjson::kParseDefaultFlags | rapidjson::kParseCommentsFlag>(parsed, in);
    if (!result.ok()) {
        if (result.tooDeep) throw ParseExceptionImpl(result.result, result.describe(), CLI_SOURCE_FILE, __LINE__);
        throw ParseExceptionImpl(result.result, CLI_SOURCE_FILE, __LINE__);
    }
    document_.Swap(parsed);
}

void Transaction::RealImpl::commit() {
    if (!open_) throw std::runtime_error("Transaction is already closed");
    open_ = false;
    if (!modified_) return;

    {
        // A file left under the temporary name (or anything planted there)
        // goes first; the new content is always a file of its own.
        if (!fs::removeFile(folder_, configTempFileName)) throw std::runtime_error("Failed to open file for writing");
        fs::FileHandle file = fs::createNewFile(folder_, configTempFileName, fs::FilePermissions::ownerOnly);
        if (!file) throw std::runtime_error("Failed to open file for writing");
        char buffer[1024];
        rapidjson::FileWriteStream out(file.get(), buffer, sizeof buffer);
        rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(out);
        writer.SetIndent(' ', 4);
        if (!document_.Accept(writer)) throw std::runtime_error("Failed to write new config");
        out.Flush();
        if (std::ferror(file.get()) != 0) throw std::runtime_error("Failed to write new config");
        if (std::fflush(file.get()) != 0) throw std::runtime_error("Failed to flush new config");
    }

    if (hadFile_) {
        if (!fs::removeFile(folder_, configBackupFileName)) throw std::runtime_error("Failed remove backup");
        if (!fs::renameFile(folder_, configFileName, configBackupFileName)) {
            throw std::runtime_error("Failed to save old config as backup");
        }
    }
    if (!fs::renameFile(folder_, configTempFileName, configFileName)) {
        throw std::runtime_error("Failed to move new config");
    }
}

void Transaction::RealImpl::markModified() { modified_ = true; }

bool Transaction::RealImpl::isModified() const { return modified_; }

// ---- DevNullImpl -------------------------------------------------------------

Transaction::DevNullImpl::DevNullImpl(std::string reason) : reason_(std::move(reason)) {}

void Transaction::DevNullImpl::commit() {
    // The configuration on disk could not be read, so it is left exactly as it
    // is; a change the user asked for must not be reported as done.
    if (!changeRefused_) return;
    changeRefused_ = false;
    std::string text = "The change was not saved: the configuration file \"";
    text += configFileName;
    text += "\" in the settings folder could not be read";
    if (!reason_.empty()) text += " (" + reason_ + ")";
    text += ". It was left untouched; repair or remove it and try again.";
    throw ClientException(text);
}

void Transaction::DevNullImpl::markModified() { changeRefused_ = true; }

bool Transaction::DevNullImpl::isModified() const { return false; }

}  // namespace Config
}  // namespace cli
