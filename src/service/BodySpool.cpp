#include "service/BodySpool.h"

#include "service/ClientIdentity.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quillmarsh::transport {

namespace {

// Disk is claimed ahead of the writes in steps this large, so that the free
// space is looked at about once per step rather than once per read.
constexpr std::size_t claimStep = 1024 * 1024;

} // namespace

BodySpool::BodySpool(const QString& folder, std::size_t perClient, std::size_t total, qint64 diskReserve)
    : m_folder(QDir(folder).absolutePath()), m_perClient(perClient), m_total(total), m_diskReserve(diskReserve)
{
    QDir dir(m_folder);
    // Bodies of a store that ended without removing them (it crashed, or was killed).
    if (dir.exists() && !dir.removeRecursively())
        throw std::runtime_error(QStringLiteral("cannot empty the folder of request bodies %1").arg(m_folder).toStdString());
    if (!QDir().mkpath(m_folder))
        throw std::runtime_error(QStringLiteral("cannot create the folder of request bodies %1").arg(m_folder).toStdString());
}

BodySpool::~BodySpool()
{
    QDir(m_folder).removeRecursively();
}

std::shared_ptr<BodySpool::File> BodySpool::create(const boost::asio::ip::address& client, Refusal& refusal)
{
    refusal = Refusal::none;
    unsigned long long number = 0;
    {
        std::lock_guard lock(m_mutex);
        number = ++m_next;
    }
    const QString path = QStringLiteral("%1/body-%2").arg(m_folder).arg(number);
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0) {
        refusal = Refusal::disk;
        return nullptr;
    }
    // Counted per network: more /64s of one site buy it no more disk.
    return std::make_shared<File>(*this, networkGroup(client), path, descriptor);
}

std::size_t BodySpool::used() const
{
    std::lock_guard lock(m_mutex);
    return m_used;
}

BodySpool::Refusal BodySpool::claim(const boost::asio::ip::address& client, std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    std::size_t& mine = m_clients[client];
    const Refusal refusal = mine + bytes > m_perClient ? Refusal::client
        : m_used + bytes > m_total                    ? Refusal::total
                                                      : Refusal::none;
    if (refusal == Refusal::none) {
        // Written bytes are gone from the free space already; claimed ones are not yet.
        struct statvfs disk {};
        if (statvfs(QFile::encodeName(m_folder).constData(), &disk) == 0
            && qint64(disk.f_bavail) * qint64(disk.f_frsize) - qint64(bytes) < m_diskReserve) {
            if (mine == 0)
                m_clients.erase(client);
            return Refusal::disk;
        }
        mine += bytes;
        m_used += bytes;
    } else if (mine == 0) {
        m_clients.erase(client);
    }
    return refusal;
}

void BodySpool::giveBack(const boost::asio::ip::address& client, std::size_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard lock(m_mutex);
    m_used -= bytes;
    const auto it = m_clients.find(client);
    if (it != m_clients.end() && (it->second -= bytes) == 0)
        m_clients.erase(it);
}

BodySpool::File::File(BodySpool& spool, boost::asio::ip::address client, QString path, int descriptor)
    : m_spool(spool), m_client(std::move(client)), m_path(std::move(path)), m_descriptor(descriptor)
{
}

BodySpool::File::~File()
{
    ::close(m_descriptor);
    ::unlink(QFile::encodeName(m_path).constData());
    m_spool.giveBack(m_client, m_claimed);
}

BodySpool::Refusal BodySpool::File::append(const char* data, std::size_t size)
{
    if (m_size + size > m_claimed) {
        const std::size_t wanted = std::max(claimStep, m_size + size - m_claimed);
        const Refusal refusal = m_spool.claim(m_client, wanted);
        if (refusal != Refusal::none)
            return refusal;
        m_claimed += wanted;
    }
    while (size > 0) {
        const ssize_t written = ::write(m_descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return Refusal::disk;
        data += written;
        size -= std::size_t(written);
        m_size += std::size_t(written);
    }
    return Refusal::none;
}

bool SpoolingBody::reader::add(const char* data, std::size_t size)
{
    if (!m_body.file && m_body.memory.size() + size <= BodySpool::memoryBytes) {
        m_body.memory.append(data, size);
        return true;
    }
    if (!m_body.file) {
        if (!m_body.spool) {
            m_body.refusal = BodySpool::Refusal::disk;
            return false;
        }
        m_body.file = m_body.spool->create(m_body.client, m_body.refusal);
        if (!m_body.file)
            return false;
        if (!m_body.memory.empty()) {
            m_body.refusal = m_body.file->append(m_body.memory.data(), m_body.memory.size());
            if (m_body.refusal != BodySpool::Refusal::none)
                return false;
        }
        std::string().swap(m_body.memory);
    }
    m_body.refusal = m_body.file->append(data, size);
    return m_body.refusal == BodySpool::Refusal::none;
}

} // namespace quillmarsh::transport
