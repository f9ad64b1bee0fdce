// The client's persistent local state, "config.json" in the settings folder,
// read and written through one live transaction at a time.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "utilsFilesystemCommon.h"

namespace cli {
namespace Config {

// A read-modify-commit transaction over one in-memory JSON document. Users
// open it through the run's shared slot, change the document, mark it modified
// and commit once; dropping the last holder without a commit discards changes.
class Transaction {
public:
    class Impl;
    class RealImpl;
    class DevNullImpl;

    explicit Transaction(std::unique_ptr<Impl> impl);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // The live transaction of the slot, or a new one (stored in the slot). A
    // configuration that cannot be read gives a transaction that is never
    // written: the failure is traced, and committing a marked change through it
    // throws ClientException so that the user learns the change was not kept.
    static std::shared_ptr<Transaction> open(std::weak_ptr<Transaction>& slot);

    rapidjson::Document& document();
    // Writes the document when it was marked modified; closes the transaction.
    // A second commit throws std::runtime_error "Transaction is already closed".
    void commit();
    void markModified();
    bool isModified() const;

    // Something the user asked to remove: `removal` takes it out of a
    // document and says whether it found any of it. It is applied to this
    // document now (marking it modified when it found something) and, at
    // the commit, to the backup "config.json.bak" too, so that nothing
    // removed comes back from the backup once "config.json" is gone.
    // Returns what it found in this document.
    using Removal = std::function<bool(rapidjson::Document&)>;
    bool remove(const Removal& removal);

private:
    std::unique_ptr<Impl> impl_;
};

// The run's shared slot.
using TransactionSlot = std::weak_ptr<Transaction>;

class Transaction::Impl {
public:
    Impl();
    virtual ~Impl();
    virtual void commit() = 0;
    virtual void markModified() = 0;
    virtual bool isModified() const = 0;
    // Keeps a removal for the backup (a transaction that is never written
    // keeps none).
    virtual void removeFromBackup(const Removal& removal);

    rapidjson::Document document_;
};

// The file-backed transaction.
class Transaction::RealImpl : public Transaction::Impl {
public:
    // Takes the configuration's lock, then reads "config.json" from the
    // settings folder, or "config.json.bak" when it is missing or cannot be
    // read (the user is told of the latter); the default folder is the
    // client's settings folder.
    RealImpl();
    explicit RealImpl(fs::NativePathPtr folder);

    void commit() override;
    void markModified() override;
    bool isModified() const override;
    void removeFromBackup(const Removal& removal) override;
    // What the commit makes of the backup "config.json.bak": nothing; the
    // previous "config.json" as it was; `backup` (what the file it is made
    // from holds, less what the removals take out); or no backup at all.
    enum class BackupChange { none, previousFile, document, removed };
    BackupChange backupChange(rapidjson::Document& backup);
    // Whether the replaced backup, left under its own name after a commit,
    // holds anything the removals take out (or cannot be read to tell).
    bool keptHoldsRemoved();

    bool hadFile_ = false;
    bool modified_ = false;
    bool open_ = true;
    fs::NativePathPtr folder_;
    // Why "config.json" could not be read when its backup was read instead
    // (a change is then refused, the damaged file kept); empty otherwise.
    std::string damagedReason_;
    // The lock of the settings folder, held while the transaction is open.
    fs::FolderLockPtr lock_;
    // What the user removed, to be taken out of the backup at the commit.
    std::vector<Removal> backupRemovals_;
};

// A transaction that is never written, used when the configuration could not
// be read. `notSaved` says that a change was not saved, and why.
class Transaction::DevNullImpl : public Transaction::Impl {
public:
    explicit DevNullImpl(std::string notSaved);

    // Does nothing when no change was marked; otherwise throws ClientException
    // with the text given.
    void commit() override;
    void markModified() override;
    bool isModified() const override;

    std::string notSaved_;
    bool changeRefused_ = false;
};

// A change to the settings that could not be written (a file or folder the
// user may not write, a full disk): names the file, `where` adds to that,
// and the cause follows on a second line. Every file was left as it was.
class NotSavedException : public ClientException {
public:
    NotSavedException(const std::string& path, const std::string& where, int error);
    // With the whole text (what stood in the way, and the cause).
    explicit NotSavedException(const std::string& text);
};

// File names in the settings folder.
inline constexpr char configFileName[] = "config.json";
inline constexpr char configTempFileName[] = "config.json.tmp";
inline constexpr char configBackupFileName[] = "config.json.bak";
// A commit stages the new backup under this name, and keeps the backup it
// replaces under the other until the new files are in place.
inline constexpr char configBackupTempFileName[] = "config.json.bak.tmp";
inline constexpr char configBackupKeptFileName[] = "config.json.bak.old";

// Where notes for the user about the configuration file go (a damaged file
// and the backup used instead, a file others could use): the run's error
// stream. Each text is told once to a sink; without a sink notes are only
// traced.
using NoticeSink = std::function<void(const std::string&)>;
void setNoticeSink(NoticeSink sink);

}  // namespace Config
}  // namespace cli
