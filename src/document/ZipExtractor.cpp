#include "document/ZipExtractor.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/FileDescriptor.h"
#include "core/ModelLimits.h"
#include "core/SizedFile.h"
#include "core/StopWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ftw.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <zip.h>

namespace quillmarsh {

namespace {

std::atomic<qint64> limit{ZipExtractor::defaultSizeLimit};

const QString asidePrefix = QStringLiteral(".removing-");

// A name as a message quotes it: an archive may give one of 65,535 bytes,
// and an address may be as long.
QString cut(const QString& name, qsizetype shown = 120) {
    if (name.size() <= shown)
        return name;
    const qsizetype at = name.at(shown - 1).isHighSurrogate() ? shown - 1 : shown;
    return name.left(at) + QStringLiteral("…");
}

// The folder a relative path lies in; empty for one at the top.
QString parentOf(const QString& path) { return path.left(std::max<qsizetype>(path.lastIndexOf(QLatin1Char('/')), 0)); }

QString bytesInMegabytes(qint64 bytes) { return SizedFile::megabytes(bytes, true); }

// Little-endian fields of the archive's records.
quint64 field(const uchar* at, int bytes) {
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

bool readAt(int fd, uchar* into, qint64 count, qint64 offset) {
    return FileDescriptor::readAllAt(fd, reinterpret_cast<char*>(into), count, offset) == 0;
}

// What the archive's end records declare, summed over every candidate libzip
// may read a directory for: each is a directory read, and with a
// consistency check a local header read per entry.
struct Declared {
    quint64 entries = 0;
    quint64 directoryBytes = 0;
    int records = 0;
    quint64 directoryOffset = 0; // of one record
};

constexpr qint64 endRecordBytes = 22;
constexpr qint64 zip64LocatorBytes = 20;
constexpr qint64 zip64RecordBytes = 56;
constexpr qint64 commentLimit = 0xffff;
// Far past any count or size a bound allows, so that sums cannot overflow.
constexpr quint64 declaredCap = quint64(1) << 62;

// The ZIP64 record the locator points at, when there is one: libzip refuses
// an archive whose locator points at none.
std::optional<Declared> zip64Record(int fd, const uchar* locator) {
    uchar record[zip64RecordBytes];
    const quint64 offset = field(locator + 8, 8);
    if (offset > quint64(std::numeric_limits<qint64>::max()) ||
        !readAt(fd, record, zip64RecordBytes, qint64(offset)) || std::memcmp(record, "PK\6\6", 4) != 0)
        return std::nullopt;
    return Declared{std::max(field(record + 24, 8), field(record + 32, 8)), field(record + 40, 8), 1,
                    field(record + 48, 8)};
}

// The end record sits in the file's last 64 KiB, behind a comment of up to
// 65,535 bytes; libzip tries every candidate there whose directory ends
// before it and whose comment stays within the file, so what all of those
// declare is summed. A field at its largest value stands for the ZIP64
// record's where there is one. Reads a fixed tail however much the archive
// declares.
Declared declaredByEndRecords(int fd, qint64 fileSize) {
    Declared declared;
    const qint64 tailBytes = std::min(fileSize, endRecordBytes + zip64LocatorBytes + commentLimit);
    const qint64 tailStart = fileSize - tailBytes;
    QByteArray tail(tailBytes, Qt::Uninitialized);
    auto* bytes = reinterpret_cast<uchar*>(tail.data());
    if (!readAt(fd, bytes, tailBytes, tailStart))
        return declared;
    for (qint64 at = tailBytes - endRecordBytes; at >= 0; --at) {
        const uchar* record = bytes + at;
        if (std::memcmp(record, "PK\5\6", 4) != 0)
            continue;
        Declared here{std::max(field(record + 8, 2), field(record + 10, 2)), field(record + 12, 4), 1,
                      field(record + 16, 4)};
        const std::optional<Declared> zip64 =
            at >= zip64LocatorBytes && std::memcmp(record - zip64LocatorBytes, "PK\6\7", 4) == 0
                ? zip64Record(fd, record - zip64LocatorBytes)
                : std::nullopt;
        if (zip64) {
            here.entries = std::max(zip64->entries, here.entries == 0xffff ? 0 : here.entries);
            here.directoryBytes =
                std::max(zip64->directoryBytes, here.directoryBytes == 0xffffffff ? 0 : here.directoryBytes);
            here.directoryOffset = zip64->directoryOffset;
        }
        // libzip reads no directory for a record whose directory does not end
        // before it or whose comment runs past the file.
        const quint64 position = quint64(tailStart + at);
        if (field(record + 20, 2) > quint64(tailBytes - at - endRecordBytes) || here.directoryOffset > position ||
            here.directoryBytes > position - here.directoryOffset)
            continue;
        declared.entries = std::min(declared.entries + std::min(here.entries, declaredCap), declaredCap);
        declared.directoryBytes =
            std::min(declared.directoryBytes + std::min(here.directoryBytes, declaredCap), declaredCap);
        ++declared.records;
    }
    return declared;
}

// The archive as libzip reads it: the descriptor that was judged, read
// through a callback that fails once the stop is requested, so that a stop
// is heeded inside libzip too. What libzip reads before the entries can be
// judged (the tail, the directory and, for the consistency check, each local
// header with its name and extra field) is bounded besides.
class ArchiveReader {
public:
    ArchiveReader(FileDescriptor file, qint64 size, const CancellationToken* stop)
        : m_file(std::move(file)), m_size(size), m_stop(stop) {
        zip_error_init(&m_error);
    }
    ~ArchiveReader() { zip_error_fini(&m_error); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Bytes libzip may read until limitReads is called again; negative for no bound.
    void limitReads(qint64 bytes) {
        m_left = bytes;
        m_readLimited = false;
    }
    bool readLimited() const { return m_readLimited; }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<ArchiveReader*>(state)->answer(data, length, command);
    }

private:
    zip_int64_t answer(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            m_at = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t))
                return failWith(ZIP_ER_INVAL, 0);
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = zip_uint64_t(m_size);
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(m_at), zip_uint64_t(m_size), data,
                                                                  length, &m_error);
            if (to < 0)
                return -1;
            m_at = to;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return m_at;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default:
            return failWith(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    zip_int64_t read(char* into, zip_uint64_t length) {
        if (m_stop && m_stop->isCancelled())
            return failWith(ZIP_ER_READ, ECANCELED);
        const qint64 count = qint64(std::min<zip_uint64_t>({length, zip_uint64_t(std::max<qint64>(m_size - m_at, 0)),
                                                            zip_uint64_t(1) << 20}));
        if (m_left >= 0 && count > m_left) {
            m_readLimited = true;
            return failWith(ZIP_ER_READ, EFBIG);
        }
        ssize_t got;
        while ((got = ::pread(m_file.get(), into, size_t(count), off_t(m_at))) < 0 && errno == EINTR) {
        }
        if (got < 0)
            return failWith(ZIP_ER_READ, errno);
        m_at += got;
        if (m_left >= 0)
            m_left -= got;
        return got;
    }

    zip_int64_t failWith(int zipError, int systemError) {
        zip_error_set(&m_error, zipError, systemError);
        return -1;
    }

    const FileDescriptor m_file;
    const qint64 m_size;
    const CancellationToken* const m_stop;
    zip_error_t m_error;
    qint64 m_at = 0;
    qint64 m_left = -1;
    bool m_readLimited = false;
};

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

struct Entry {
    zip_uint64_t index;
    QString name; // cleaned, relative to the destination
    qint64 declared; // unpacked bytes, as its headers say
    bool folder;
};

int removeVisited(const char* item, const struct stat*, int, FTW*) {
    ::remove(item);
    return 0; // on to the next: what cannot be removed stays, and so do its folders
}

void removeTree(const std::string& path) { ::nftw(path.c_str(), removeVisited, 16, FTW_DEPTH | FTW_PHYS); }

// Removes discarded folders one after another on a thread that nobody joins:
// Quit does not wait for it, and what it leaves is found again by name, once
// per process in each folder that is unpacked into.
class Discards {
public:
    void add(const QString& path) { queue({QFile::encodeName(path).toStdString(), false}); }
    // What a Quit left moved aside in `folder`, looked for on the thread.
    void sweep(const QString& folder) { queue({QFile::encodeName(folder).toStdString(), true}); }

    void waitIdle() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    }

private:
    struct Job {
        std::string path;
        bool sweep;
    };

    void queue(Job job) {
        std::unique_lock lock(m_mutex);
        if (!(job.sweep ? m_swept : m_known).insert(job.path).second)
            return;
        if (!m_started) {
            try {
                std::thread([this] { run(); }).detach();
                m_started = true;
            } catch (const std::system_error&) {
                // No thread to be had: done here, late rather than never.
                if (!job.sweep)
                    m_known.erase(job.path);
                lock.unlock();
                perform(job);
                return;
            }
        }
        m_queue.push_back(std::move(job));
        m_changed.notify_all();
    }

    static void perform(const Job& job) {
        if (!job.sweep) {
            removeTree(job.path);
            return;
        }
        const QDir dir(QFile::decodeName(QByteArray::fromStdString(job.path)));
        for (const QString& name :
             dir.entryList({asidePrefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System))
            removeTree(QFile::encodeName(dir.filePath(name)).toStdString());
    }

    [[noreturn]] void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_queue.empty(); });
                job = std::move(m_queue.front());
                m_queue.pop_front();
                m_busy = true;
            }
            perform(job);
            std::lock_guard lock(m_mutex);
            if (!job.sweep)
                m_known.erase(job.path);
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    std::set<std::string> m_known;
    std::set<std::string> m_swept; // folders, for the life of the process
    bool m_busy = false;
    bool m_started = false;
};

// Never destroyed: its thread may still run as the process ends.
Discards& discards() {
    static auto* instance = new Discards;
    return *instance;
}

// A local header's fixed part, and the room its extra field is given.
constexpr qint64 localHeaderBytes = 30;
constexpr qint64 extraLimit = 3000;

class Unpacking {
public:
    Unpacking(const QString& archivePath, const QString& destination, const CancellationToken* stop,
              const QString& shownAs)
        : m_path(archivePath), m_destination(destination), m_stop(stop),
          m_shown(cut(shownAs.isEmpty() ? archivePath : shownAs, 500)) {}

    void run() {
        heedStop(m_stop);
        const Archive archive = open();
        const QList<Entry> entries = judgedEntries(archive.get());
        const qint64 allowed = writeBudget();
        heedStop(m_stop);
        if (!QDir().mkpath(m_destination))
            fail(QStringLiteral("cannot create ") + m_destination);
        try {
            unpack(archive.get(), entries, allowed);
        } catch (...) {
            ZipExtractor::discard(m_destination);
            throw;
        }
    }

private:
    [[noreturn]] void fail(const QString& reason) const {
        throw EvaluationError::cachingFailure(QStringLiteral("cannot unzip ") + m_shown + QStringLiteral(": ") + reason);
    }

    // Judges the end records, and only then lets libzip read the directory,
    // from the descriptor that was judged.
    Archive open() {
        FileDescriptor file(::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat status {};
        if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
            const int error = errno;
            fail(qt_error_string(error));
        }
        if (!S_ISREG(status.st_mode))
            fail(QStringLiteral("it is not a regular file"));
        const Declared declared = declaredByEndRecords(file.get(), qint64(status.st_size));
        heedStop(m_stop);
        const QString records =
            declared.records > 1 ? QStringLiteral("'s %1 end records declare").arg(declared.records) : QString();
        if (declared.entries > quint64(ZipExtractor::entryLimit))
            fail((records.isEmpty() ? QStringLiteral("the archive holds %1 entries")
                                    : QStringLiteral("the archive%1 %2 entries together").arg(records))
                     .arg(declared.entries) +
                 QStringLiteral("; at most %1 are unpacked").arg(ZipExtractor::entryLimit));
        if (declared.directoryBytes > quint64(ZipExtractor::directoryLimit))
            fail((records.isEmpty() ? QStringLiteral("the archive's directory is %1")
                                    : QStringLiteral("the archive%1 directories of %2 together").arg(records))
                     .arg(bytesInMegabytes(qint64(declared.directoryBytes))) +
                 QStringLiteral("; at most %1 are read").arg(SizedFile::megabytes(ZipExtractor::directoryLimit, false)));
        m_reader = std::make_unique<ArchiveReader>(std::move(file), qint64(status.st_size), m_stop);
        // The tail twice over, the directories, and a local header per entry.
        const qint64 headerBytes = 2 * (endRecordBytes + zip64LocatorBytes + zip64RecordBytes + commentLimit) +
                                   qint64(declared.directoryBytes) +
                                   qint64(declared.entries) * (localHeaderBytes + ZipExtractor::nameLimit + extraLimit);
        m_reader->limitReads(headerBytes);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(&ArchiveReader::callback, m_reader.get(), &error);
        Archive archive(source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr,
                        zip_discard);
        if (!archive) {
            if (source)
                zip_source_free(source);
            const QString reason = QString::fromUtf8(zip_error_strerror(&error));
            zip_error_fini(&error);
            heedStop(m_stop);
            if (m_reader->readLimited())
                fail(QStringLiteral("the archive's headers take more than the %1 read for them")
                         .arg(bytesInMegabytes(headerBytes)));
            fail(reason);
        }
        zip_error_fini(&error);
        m_reader->limitReads(-1);
        return archive;
    }

    QString archiveError(zip_t* archive) const { return QString::fromUtf8(zip_strerror(archive)); }

    static bool isSymbolicLink(zip_t* archive, zip_uint64_t index) {
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
            return false;
        return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
    }

    // Adds what the entry costs on disk, refusing the archive past the size limit.
    void addCost(qint64 bytes) {
        const qint64 sizeLimit = ZipExtractor::sizeLimit();
        const qint64 cost = std::max(bytes, ZipExtractor::entryCost);
        // The total stays within the limit, so this cannot overflow.
        if (cost > sizeLimit - m_declaredTotal)
            fail(QStringLiteral("the entries declare more than the size limit of %1 unpacked "
                                "(each file and folder costing at least %2 bytes)")
                     .arg(SizedFile::megabytes(sizeLimit, false))
                     .arg(QLocale(QLocale::English).toString(ZipExtractor::entryCost)));
        m_declaredTotal += cost;
    }

    // Counts the folders on the path not counted yet, deepest first: a
    // folder counted means its parents are.
    void addFolders(const QString& folder) {
        for (QString at = folder; !at.isEmpty() && !m_folders.contains(at); at = parentOf(at)) {
            m_folders.insert(at);
            requireEntriesWithinLimit();
            addCost(0);
        }
    }

    void requireEntriesWithinLimit() const {
        const qint64 made = m_files + m_folders.size();
        if (made > ZipExtractor::entryLimit)
            fail(QStringLiteral("the archive makes more than %1 files and folders").arg(ZipExtractor::entryLimit));
    }

    // The entry's name as a path below the destination, refusing one that may not be unpacked.
    QString judgedName(const char* rawName, zip_uint64_t index, zip_t* archive) const {
        const QString name = QString::fromUtf8(rawName);
        if (std::strlen(rawName) > size_t(ZipExtractor::nameLimit))
            fail(QStringLiteral("an entry's name is longer than %1 bytes: %2").arg(ZipExtractor::nameLimit).arg(cut(name)));
        if (!ZipExtractor::isSafeEntryName(name))
            fail(QStringLiteral("unsafe entry name: ") + cut(name));
        if (isSymbolicLink(archive, index))
            fail(QStringLiteral("symbolic link entry: ") + cut(name));
        const QString clean = QDir::cleanPath(name);
        const bool folder = name.endsWith(QLatin1Char('/'));
        if (clean.count(QLatin1Char('/')) + (folder ? 1 : 0) > ZipExtractor::depthLimit)
            fail(QStringLiteral("the entry %1 lies more than %2 folders deep").arg(cut(name)).arg(ZipExtractor::depthLimit));
        return clean;
    }

    void judgeKind(const zip_stat_t& stat, const QString& name) const {
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            fail(QStringLiteral("the entry %1 is encrypted, and encrypted entries are not unpacked").arg(cut(name)));
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0))
            fail(QStringLiteral("the entry %1 is compressed with method %2, which is not unpacked")
                     .arg(cut(name))
                     .arg(stat.comp_method));
        // No run holds a graph past the bound, so no archive's graph is unpacked past it.
        if (name.endsWith(QStringLiteral(".onnx"), Qt::CaseInsensitive) &&
            stat.size > quint64(ModelLimits::largestGraphBytes))
            fail(QStringLiteral("the graph %1 declares %2, larger than a run can hold: a graph may be at most %3")
                     .arg(cut(name), bytesInMegabytes(qint64(std::min<quint64>(stat.size, quint64(1) << 62))),
                          SizedFile::megabytes(ModelLimits::largestGraphBytes, false)));
    }

    // Every entry's name, kind and declared size, refusing the archive on the
    // first that may not be unpacked; counts the files and folders they make
    // and what they cost on disk.
    QList<Entry> judgedEntries(zip_t* archive) {
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        QList<Entry> entries;
        entries.reserve(qsizetype(std::clamp<zip_int64_t>(count, 0, ZipExtractor::entryLimit)));
        for (zip_int64_t i = 0; i < count; ++i) {
            heedStop(m_stop);
            const auto index = zip_uint64_t(i);
            const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
            if (!rawName)
                fail(archiveError(archive));
            const QString name = judgedName(rawName, index, archive);
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
                fail(archiveError(archive));
            const bool folder = rawName[std::strlen(rawName) - 1] == '/';
            const qint64 declared = qint64(std::min<quint64>(stat.size, quint64(std::numeric_limits<qint64>::max())));
            if (folder) {
                addFolders(name);
            } else {
                judgeKind(stat, name);
                ++m_files;
                requireEntriesWithinLimit();
                addCost(declared);
                addFolders(parentOf(name));
            }
            entries.append({index, name, declared, folder});
        }
        return entries;
    }

    // What the archive may write: the size limit, or less when the
    // destination's disk has less room (keeping a margin free); refused when
    // the declared entries, or the files and folders they make, do not fit.
    qint64 writeBudget() const {
        qint64 allowed = ZipExtractor::sizeLimit();
        struct statvfs disk {};
        const QByteArray folder = QFile::encodeName(QFileInfo(m_destination).absolutePath());
        if (::statvfs(folder.constData(), &disk) != 0)
            return allowed; // creating the destination says what is wrong with the folder
        const qint64 free = qint64(std::min<quint64>(quint64(disk.f_bavail) * disk.f_frsize,
                                                     quint64(std::numeric_limits<qint64>::max())));
        allowed = std::min(allowed, std::max<qint64>(0, free - ZipExtractor::freeSpaceMargin));
        if (m_declaredTotal > allowed)
            fail(QStringLiteral("the entries need %1 unpacked; the cache's disk has %2 free, and no archive is "
                                "unpacked on a disk left with less than %3 free")
                     .arg(bytesInMegabytes(m_declaredTotal), SizedFile::megabytes(free, false),
                          SizedFile::megabytes(ZipExtractor::freeSpaceMargin, false)));
        // A file system that counts its files (btrfs does not) can run out of them first.
        const qint64 made = m_files + m_folders.size();
        if (disk.f_files > 0 && quint64(made) > quint64(disk.f_favail))
            fail(QStringLiteral("the archive makes %1 files and folders; the cache's disk has room for %2 more")
                     .arg(made)
                     .arg(quint64(disk.f_favail)));
        return allowed;
    }

    void makeFolder(const QString& folder) {
        if (folder.isEmpty() || m_made.contains(folder))
            return;
        makeFolder(parentOf(folder));
        const QString path = m_destination + QLatin1Char('/') + folder;
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST) {
            const int error = errno;
            fail(QStringLiteral("cannot create ") + cut(folder) + QStringLiteral(": ") + FileDescriptor::writeFailure(error));
        }
        m_made.insert(folder);
    }

    void unpack(zip_t* archive, const QList<Entry>& entries, qint64 allowed) {
        qint64 left = allowed;
        for (const Entry& entry : entries) {
            heedStop(m_stop);
            if (entry.folder) {
                makeFolder(entry.name);
                continue;
            }
            makeFolder(parentOf(entry.name));
            extractEntry(archive, entry, allowed, left);
        }
    }

    // Written through a descriptor of its own: a buffered write that fails
    // only as the file is closed would leave a short file reported whole.
    void extractEntry(zip_t* archive, const Entry& entry, qint64 allowed, qint64& left) {
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, entry.index, 0), zip_fclose);
        if (!file) {
            heedStop(m_stop);
            fail(cut(entry.name) + QStringLiteral(": ") + archiveError(archive));
        }
        const QString target = m_destination + QLatin1Char('/') + entry.name;
        FileDescriptor out(::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (out.get() < 0) {
            const int error = errno;
            fail(QStringLiteral("cannot create ") + cut(entry.name) + QStringLiteral(": ") +
                 FileDescriptor::writeFailure(error));
        }
        QByteArray buffer(1 << 16, Qt::Uninitialized);
        qint64 written = 0;
        for (;;) {
            heedStop(m_stop);
            // libzip checks the CRC-32 when the last byte has been read.
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
            if (n < 0) {
                heedStop(m_stop);
                fail(cut(entry.name) + QStringLiteral(": ") + QString::fromUtf8(zip_file_strerror(file.get())));
            }
            if (n == 0)
                break;
            // libzip reads a compressed entry to its end, not to its declared size.
            if (n > entry.declared - written)
                fail(QStringLiteral("%1 unpacks past the %2 bytes it declares").arg(cut(entry.name)).arg(entry.declared));
            if (n > left)
                fail(QStringLiteral("the unpacked files exceed the size limit of %1").arg(SizedFile::megabytes(allowed, false)));
            written += n;
            left -= n;
            if (const int error = FileDescriptor::writeAll(out.get(), buffer.constData(), n))
                fail(QStringLiteral("cannot write ") + cut(entry.name) + QStringLiteral(": ") +
                     FileDescriptor::writeFailure(error));
        }
        if (const int error = out.closeChecked())
            fail(QStringLiteral("cannot write ") + cut(entry.name) + QStringLiteral(": ") +
                 FileDescriptor::writeFailure(error));
    }

    const QString m_path;
    const QString m_destination;
    const CancellationToken* const m_stop;
    const QString m_shown;
    // Outlives the archive libzip reads through it.
    std::unique_ptr<ArchiveReader> m_reader;
    qint64 m_declaredTotal = 0;
    qint64 m_files = 0;
    QSet<QString> m_folders; // at most the entry limit's worth
    QSet<QString> m_made;
};

} // namespace

qint64 ZipExtractor::setSizeLimit(qint64 bytes) {
    return limit.exchange(bytes);
}

qint64 ZipExtractor::sizeLimit() {
    return limit.load();
}

bool ZipExtractor::isSafeEntryName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
        name.contains(QLatin1Char('\\')) || (name.size() > 1 && name[1] == QLatin1Char(':')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

void ZipExtractor::extractAll(const QString& archivePath, const QString& destination, const CancellationToken* stop,
                              const QString& shownAs) {
    discards().sweep(QFileInfo(destination).absolutePath());
    Unpacking(archivePath, destination, stop, shownAs).run();
}

void ZipExtractor::discard(const QString& path) {
    const QFileInfo info(path);
    const QString aside = info.dir().filePath(asidePrefix + QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0)
        discards().add(aside);
    else if (info.exists())
        // A folder that cannot be moved (a mount point) is emptied where it is,
        // before the caller may unpack into it again: what an unpacking makes
        // is bounded by the entry limit.
        removeTree(QFile::encodeName(path).toStdString());
}

void ZipExtractor::waitForDiscards() {
    discards().waitIdle();
}

} // namespace quillmarsh
