#pragma once

#include "service/DescriptorBudget.h"
#include "service/StoreRequest.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/optional.hpp>

#include <QString>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmarsh::transport {

// Request bodies too large for a connection's memory, written as they arrive
// to files of a folder of this process's own, which it makes under a parent
// that several processes may share. A file has no name: it is written and read
// back through its descriptor, and its disk is freed when the last owner of
// its body lets go of it, or when the process ends however it ends. The disk
// the files use is claimed as it is written, and bounded per network (an IPv4
// address, an IPv6 /48), per account and in all, and never takes the disk
// below its reserve.
class BodySpool {
public:
    enum class Refusal { none, client, account, total, disk, descriptors };

    // Bytes of a body kept in memory before it goes to a file.
    static constexpr std::size_t memoryBytes = 64 * 1024;
    // The names of the processes' folders begin with it.
    static constexpr const char* folderPrefix = "quillmarsh-store-bodies-";

    // Makes this process's folder under `parent` (creating `parent` when it is
    // missing) and removes the folders of processes that have ended. Throws
    // std::runtime_error when it cannot. Each file takes a descriptor of
    // `descriptors`, when given.
    BodySpool(const QString& parent, std::size_t perClient, std::size_t total, qint64 diskReserve,
              std::shared_ptr<DescriptorBudget> descriptors = nullptr);
    // Removes this process's folder (its files are gone with their requests by then).
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    class File;
    // A new, empty file for a body of `client` and, when signed in, of
    // `account`; null (and `refusal` set) when it cannot be made.
    std::shared_ptr<File> create(const boost::asio::ip::address& client, const QString& account, Refusal& refusal);

    // This process's folder.
    const QString& folder() const { return m_folder; }
    // Bytes the files have claimed, in all.
    std::size_t used() const;

private:
    friend class File;
    Refusal claim(const boost::asio::ip::address& client, const QString& account, std::size_t bytes);
    void giveBack(const boost::asio::ip::address& client, const QString& account, std::size_t claimed,
                  std::size_t written);
    void makeFolder(const QString& parent);

    const std::size_t m_perClient;
    const std::size_t m_total;
    const qint64 m_diskReserve;
    const std::shared_ptr<DescriptorBudget> m_descriptors;
    QString m_folder;
    QByteArray m_name;
    int m_parent = -1;
    int m_folderDescriptor = -1;
    // Held, locked, for the process's life: a starting process removes only
    // folders whose lock it can take.
    int m_lock = -1;
    mutable std::mutex m_mutex;
    std::size_t m_used = 0;
    // Of m_used, what has been written: the rest is not yet gone from the disk's free space.
    std::size_t m_written = 0;
    std::map<boost::asio::ip::address, std::size_t> m_clients;
    std::map<QString, std::size_t> m_accounts;
    std::atomic<unsigned long long> m_next = 0;
};

// One body's file; each write claims its bytes first.
class BodySpool::File : public SpooledBody {
public:
    File(BodySpool& spool, boost::asio::ip::address client, QString account, int descriptor,
         DescriptorBudget::Handle held);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Appends, claiming room first; on a refusal nothing is written.
    Refusal append(const char* data, std::size_t size);
    QByteArray readAll() const override;
    qint64 size() const override { return qint64(m_size); }

private:
    BodySpool& m_spool;
    const boost::asio::ip::address m_client;
    const QString m_account;
    const int m_descriptor;
    const DescriptorBudget::Handle m_held;
    std::size_t m_size = 0;
    std::size_t m_claimed = 0;
};

// A request body held in memory up to BodySpool::memoryBytes and in a spool
// file past that: what a connection holds in memory stays small however large
// the body, and a declared length takes nothing before its bytes come.
struct SpoolingBody {
    struct value_type {
        std::string memory;
        std::shared_ptr<BodySpool::File> file;
        // Set before the body is read, and only for a route that takes a body
        // past memory: where, and for whom, it is written. Without it a body
        // past memory is refused.
        BodySpool* spool = nullptr;
        boost::asio::ip::address client;
        // The caller's account, once its token was found valid (empty: none).
        QString account;
        // Why the body could not be kept, when its read failed for that.
        BodySpool::Refusal refusal = BodySpool::Refusal::none;
    };

    static std::uint64_t size(const value_type& body)
    {
        return body.file ? std::uint64_t(body.file->size()) : body.memory.size();
    }

    class reader {
    public:
        template<bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_body(body)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& error) { error = {}; }
        template<class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& error)
        {
            error = {};
            std::size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::const_buffer piece = *it;
                if (!add(static_cast<const char*>(piece.data()), piece.size())) {
                    error = boost::beast::errc::make_error_code(boost::beast::errc::no_space_on_device);
                    return taken;
                }
                taken += piece.size();
            }
            return taken;
        }
        void finish(boost::beast::error_code& error) { error = {}; }

    private:
        bool add(const char* data, std::size_t size);

        value_type& m_body;
    };
};

} // namespace quillmarsh::transport
