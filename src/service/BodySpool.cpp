/*
 * Keeps request bodies too large for memory on disk. The constructor makes a private folder under
 * a parent that other processes may share, locks it, and removes folders whose owners have ended.
 * create then hands out unnamed files in that folder. Each File's append first claims its bytes
 * through claim and only then writes them, and its destructor returns them through giveBack. One
 * mutex guards the per-network, per-account and total counters and a tally of bytes written, so
 * the free-disk check can allow for bytes claimed but not yet on disk. SpoolingBody's reader fills
 * memory first and moves to a spool file once a body passes memoryBytes.
 */
#include "service/BodySpool.h"

#include "core/FileDescriptor.h"
#include "service/ClientIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace quillmarsh::transport {

namespace {

constexpr char lockName[] = "lock";

// Reads errno when called, so it must come before any other call that could change errno; abandon
// restores errno for this reason.
std::runtime_error failure(const QString& what, const QString& folder)
{
    return std::runtime_error(QStringLiteral("%1 %2: %3").arg(what, folder, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

// A folder at `name` in `parent`, never through a link.
int openFolder(int parent, const char* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in a folder, but "." and "..".
std::vector<std::string> entries(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // read and the caller's descriptor stays open. Any failure gives an empty list, which callers
    // treat as nothing to do.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// Removes the folders of this user's processes that have ended: those whose
// lock nobody holds. A live process holds its lock; one still making its
// folder does so under a hidden name, which is left alone.
void removeEndedFolders(int parent, const QByteArray& own)
{
    const std::size_t prefixSize = std::strlen(BodySpool::folderPrefix);
    for (const std::string& name : entries(parent)) {
        // Hidden folders begin with '.', so the prefix test alone skips folders another process is
        // still making; this process's own folder is skipped by name.
        if (name.compare(0, prefixSize, BodySpool::folderPrefix) != 0 || name == own.toStdString())
            continue;
        const int folder = openFolder(parent, name.c_str());
        if (folder < 0)
            continue;
        struct stat status {};
        int lock = -1;
        // Only folders owned by the effective user are looked at; others stay whatever their lock.
        if (::fstat(folder, &status) == 0 && status.st_uid == ::geteuid()) {
            lock = ::openat(folder, lockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            // A lock taken at once means no process holds it, and a missing lock file means none
            // was ever locked there. Any other failure to open the lock leaves the folder in
            // place.
            const bool ended = lock >= 0 ? ::flock(lock, LOCK_EX | LOCK_NB) == 0 : errno == ENOENT;
            if (ended) {
                // Files go first and the folder last, because AT_REMOVEDIR fails on a folder with
                // entries. The lock stays held until then, so a process starting meanwhile sees
                // the folder as live.
                for (const std::string& file : entries(folder))
                    if (file != lockName)
                        ::unlinkat(folder, file.c_str(), 0);
                ::unlinkat(folder, lockName, 0);
                ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            }
        }
        if (lock >= 0)
            ::close(lock);
        ::close(folder);
    }
}

QByteArray randomName()
{
    QRandomGenerator* random = QRandomGenerator::system();
    // Two 64-bit random values in base 36 follow the prefix; a name already taken is retried in
    // makeFolder.
    return BodySpool::folderPrefix
        + (QByteArray::number(random->generate64(), 36) + QByteArray::number(random->generate64(), 36));
}

} // namespace

BodySpool::BodySpool(const QString& parent, std::size_t perClient, std::size_t total, qint64 diskReserve,
                     std::shared_ptr<DescriptorBudget> descriptors)
    : m_perClient(perClient), m_total(total), m_diskReserve(diskReserve), m_descriptors(std::move(descriptors))
{
    // A constructor that throws runs no destructor, so descriptors opened before the failure are
    // closed here and the exception passed on.
    try {
        makeFolder(QDir(parent).absolutePath());
    } catch (...) {
        for (const int descriptor : {m_lock, m_folderDescriptor, m_parent})
            if (descriptor >= 0)
                ::close(descriptor);
        throw;
    }
}

void BodySpool::makeFolder(const QString& parent)
{
    const QByteArray parentPath = QFile::encodeName(parent);
    // Made owner-only when it is made here; one made before is trusted as it is.
    if (!QFileInfo(QFileInfo(parent).path()).isDir())
        QDir().mkpath(QFileInfo(parent).path());
    if (::mkdir(parentPath.constData(), S_IRWXU) != 0 && errno != EEXIST)
        throw failure(QStringLiteral("cannot create the folder of request bodies"), parent);
    // O_NOFOLLOW and O_DIRECTORY make the open fail when the parent's last component is a link or
    // not a folder.
    m_parent = ::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_parent < 0)
        throw failure(QStringLiteral("cannot open the folder of request bodies"), parent);

    // Made under a hidden name and locked before it takes its own: a process
    // starting meanwhile never sees it without its lock held.
    for (int attempt = 0;; ++attempt) {
        const QByteArray name = randomName();
        const QByteArray hidden = '.' + name;
        if (::mkdirat(m_parent, hidden.constData(), S_IRWXU) != 0) {
            // A taken name is retried with a fresh random one: attempts 0 to 7 retry, so the ninth
            // collision in a row throws.
            if (errno == EEXIST && attempt < 8)
                continue;
            throw failure(QStringLiteral("cannot create a folder of request bodies in"), parent);
        }
        // Nothing else removes a hidden folder: one that cannot become this
        // process's goes at once, whatever step failed.
        const auto abandon = [&] {
            // errno is saved and put back so the failure thrown afterwards reports the step that
            // failed, not the cleanup's calls.
            const int error = errno;
            if (m_lock >= 0)
                ::unlinkat(m_folderDescriptor, lockName, 0);
            ::unlinkat(m_parent, hidden.constData(), AT_REMOVEDIR);
            for (int* descriptor : {&m_lock, &m_folderDescriptor}) {
                if (*descriptor >= 0)
                    ::close(*descriptor);
                *descriptor = -1;
            }
            errno = error;
        };
        m_folderDescriptor = openFolder(m_parent, hidden.constData());
        // mkdirat's mode is reduced by the umask, so fchmod sets S_IRWXU exactly; a folder not
        // owned by the effective user is refused.
        struct stat status {};
        if (m_folderDescriptor < 0 || ::fstat(m_folderDescriptor, &status) != 0 || status.st_uid != ::geteuid()
            || ::fchmod(m_folderDescriptor, S_IRWXU) != 0) {
            abandon();
            throw failure(QStringLiteral("cannot open a folder of request bodies in"), parent);
        }
        // O_EXCL makes the lock file new, never one found in the folder; it is locked before the
        // rename, so the visible name never appears unlocked.
        m_lock = ::openat(m_folderDescriptor, lockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
            abandon();
            throw failure(QStringLiteral("cannot lock a folder of request bodies in"), parent);
        }
        int renamed = ::renameat2(m_parent, hidden.constData(), m_parent, name.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) // a file system without RENAME_NOREPLACE; the name is random
            renamed = ::renameat(m_parent, hidden.constData(), m_parent, name.constData());
        if (renamed != 0) {
            abandon();
            // abandon keeps errno, so EEXIST here is the rename's: the name exists already and a
            // new one is tried.
            if (errno == EEXIST && attempt < 8)
                continue;
            throw failure(QStringLiteral("cannot name a folder of request bodies in"), parent);
        }
        m_name = name;
        break;
    }
    m_folder = QDir(parent).filePath(QFile::decodeName(m_name));
    // Runs only once this process's folder is named and locked, and is given that name so the
    // folder is not removed.
    removeEndedFolders(m_parent, m_name);
}

// rmdir works only on an empty folder: body files are unnamed or were unlinked at once, so only
// the lock needs unlinking first.
BodySpool::~BodySpool()
{
    ::unlinkat(m_folderDescriptor, lockName, 0);
    ::unlinkat(m_parent, m_name.constData(), AT_REMOVEDIR);
    ::close(m_lock);
    ::close(m_folderDescriptor);
    ::close(m_parent);
}

std::shared_ptr<BodySpool::File> BodySpool::create(const boost::asio::ip::address& client, const QString& account,
                                                   Refusal& refusal)
{
    refusal = Refusal::none;
    DescriptorBudget::Handle held;
    // With a budget and no descriptor to spare, nothing is opened.
    if (m_descriptors && !(held = m_descriptors->take())) {
        refusal = Refusal::descriptors;
        return nullptr;
    }
    // A file without a name: gone with its last descriptor, even when the process is killed.
    int descriptor = ::openat(m_folderDescriptor, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // These errors mean O_TMPFILE is not supported here; other errors fall through to the refusal
    // below.
    if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // Named for a moment where the file system cannot make one without.
        const std::string name = "body-" + std::to_string(++m_next);
        // m_next is atomic, so concurrent creates get different names, and O_EXCL refuses a name
        // that exists rather than open it.
        descriptor = ::openat(m_folderDescriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
        // Unlinked right after it opens, the file is left with only its descriptor, as an
        // O_TMPFILE one would be.
        if (descriptor >= 0)
            ::unlinkat(m_folderDescriptor, name.c_str(), 0);
    }
    if (descriptor < 0) {
        // Running out of descriptors is told apart from every other failure, which counts as the
        // disk's.
        refusal = errno == EMFILE || errno == ENFILE ? Refusal::descriptors : Refusal::disk;
        return nullptr;
    }
    // Counted per network: more /64s of one site buy it no more disk.
    return std::make_shared<File>(*this, networkGroup(client), account, descriptor, std::move(held));
}

std::size_t BodySpool::used() const
{
    std::lock_guard lock(m_mutex);
    return m_used;
}

BodySpool::Refusal BodySpool::claim(const boost::asio::ip::address& client, const QString& account,
                                    std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    // operator[] makes a zero entry for a new network or account; the refusal path erases it
    // again, so refused callers leave no entries.
    std::size_t& mine = m_clients[client];
    std::size_t* ours = account.isEmpty() ? nullptr : &m_accounts[account];
    // The first check that fails names the refusal. Example: per-client limit 10 MiB, 9 MiB held,
    // 2 MiB asked: 11 > 10 gives Refusal::client even if account and total have room.
    Refusal refusal = mine + bytes > m_perClient            ? Refusal::client
        : ours && *ours + bytes > m_perClient                ? Refusal::account
        : m_used + bytes > m_total                           ? Refusal::total
                                                             : Refusal::none;
    if (refusal == Refusal::none) {
        // Bytes claimed and not yet written are not gone from the free space yet.
        struct statvfs disk {};
        // Free space is f_bavail times f_frsize. Example: 1000 MiB free, 200 MiB claimed with 150
        // written, 10 MiB asked: 1000 - 50 - 10 = 940 MiB, refused if below the reserve. When
        // fstatvfs fails, the disk check is skipped.
        if (::fstatvfs(m_folderDescriptor, &disk) == 0
            && qint64(disk.f_bavail) * qint64(disk.f_frsize) - qint64(m_used - m_written) - qint64(bytes)
                < m_diskReserve)
            refusal = Refusal::disk;
    }
    if (refusal == Refusal::none) {
        mine += bytes;
        if (ours)
            *ours += bytes;
        m_used += bytes;
        return refusal;
    }
    // Reached only on a refusal; zero entries are removed so the maps hold only networks and
    // accounts with bytes claimed.
    if (mine == 0)
        m_clients.erase(client);
    if (ours && *ours == 0)
        m_accounts.erase(account);
    return refusal;
}

void BodySpool::giveBack(const boost::asio::ip::address& client, const QString& account, std::size_t claimed,
                         std::size_t written)
{
    std::lock_guard lock(m_mutex);
    // The written tally drops even when nothing was claimed.
    m_written -= written;
    if (claimed == 0)
        return;
    m_used -= claimed;
    // Each counter drops by the claim and leaves its map at zero; a missing key is skipped.
    const auto give = [claimed](auto& counts, const auto& key) {
        const auto it = counts.find(key);
        if (it != counts.end() && (it->second -= claimed) == 0)
            counts.erase(it);
    };
    give(m_clients, client);
    if (!account.isEmpty())
        give(m_accounts, account);
}

BodySpool::File::File(BodySpool& spool, boost::asio::ip::address client, QString account, int descriptor,
                      DescriptorBudget::Handle held)
    : m_spool(spool), m_client(std::move(client)), m_account(std::move(account)), m_descriptor(descriptor),
      m_held(std::move(held))
{
}

BodySpool::File::~File()
{
    // Its disk is free once the descriptor is closed.
    ::close(m_descriptor);
    // Returns the whole claim and what was written, including bytes claimed for a write that then
    // failed.
    m_spool.giveBack(m_client, m_account, m_claimed, m_size);
}

BodySpool::Refusal BodySpool::File::append(const char* data, std::size_t size)
{
    // Claimed as written: what a body holds is what it has sent.
    const Refusal refusal = m_spool.claim(m_client, m_account, size);
    if (refusal != Refusal::none)
        return refusal;
    // Recorded before writing, so a failed write below still has its whole claim returned by the
    // destructor.
    m_claimed += size;
    while (size > 0) {
        const ssize_t written = ::write(m_descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A failed or zero-byte write ends the append as a disk refusal; bytes written before it
        // stay counted in m_size.
        if (written <= 0)
            return Refusal::disk;
        data += written;
        size -= std::size_t(written);
        m_size += std::size_t(written);
        // Each chunk joins the spool's written tally under its mutex, so claim sees it as soon as
        // it is on disk.
        std::lock_guard lock(m_spool.m_mutex);
        m_spool.m_written += std::size_t(written);
    }
    return Refusal::none;
}

QByteArray BodySpool::File::readAll() const
{
    // Reads m_size bytes from offset 0; any failure throws rather than return a short body.
    QByteArray bytes(qsizetype(m_size), Qt::Uninitialized);
    if (FileDescriptor::readAllAt(m_descriptor, bytes.data(), qint64(m_size), 0) != 0)
        throw std::runtime_error("cannot read back a request body's file");
    return bytes;
}

bool SpoolingBody::reader::add(const char* data, std::size_t size)
{
    // Example: 60 KiB in memory and an 8 KiB piece make 68 KiB, past memoryBytes, so the body
    // moves to a file.
    if (!m_body.file && m_body.memory.size() + size <= BodySpool::memoryBytes) {
        m_body.memory.append(data, size);
        return true;
    }
    if (!m_body.file) {
        if (!m_body.spool) {
            // Without a spool, a body past memory is reported as a disk refusal, which put turns
            // into no_space_on_device.
            m_body.refusal = BodySpool::Refusal::disk;
            return false;
        }
        m_body.file = m_body.spool->create(m_body.client, m_body.account, m_body.refusal);
        if (!m_body.file)
            return false;
        // The bytes held in memory are written first so the file keeps the body's order.
        if (!m_body.memory.empty()) {
            m_body.refusal = m_body.file->append(m_body.memory.data(), m_body.memory.size());
            if (m_body.refusal != BodySpool::Refusal::none)
                return false;
        }
        // Swapping with an empty string frees the string's capacity, which clear would keep.
        std::string().swap(m_body.memory);
    }
    m_body.refusal = m_body.file->append(data, size);
    return m_body.refusal == BodySpool::Refusal::none;
}

} // namespace quillmarsh::transport
