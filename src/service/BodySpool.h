#pragma once

#include "service/StoreRequest.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/optional.hpp>

#include <QString>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmarsh::transport {

// Request bodies too large for a connection's memory, written to files of one
// folder as they arrive. The disk they use is bounded per network (an IPv4
// address, an IPv6 /48) and in all,
// and never takes the disk below its reserve. A file is removed when the last
// owner of its body lets go of it; files left by a store that died are removed
// when the next one starts (the folder holds nothing else).
class BodySpool {
public:
    enum class Refusal { none, client, total, disk };

    // Bytes of a body kept in memory before it goes to a file.
    static constexpr std::size_t memoryBytes = 64 * 1024;

    // Empties `folder` (creating it). Throws std::runtime_error when it cannot.
    BodySpool(const QString& folder, std::size_t perClient, std::size_t total, qint64 diskReserve);
    // Removes the folder (its files are gone with their requests by then).
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    class File;
    // A new, empty file for a body of `client`; null (and `refusal` set) when it cannot be made.
    std::shared_ptr<File> create(const boost::asio::ip::address& client, Refusal& refusal);

    const QString& folder() const { return m_folder; }
    // Bytes the files hold or have claimed, in all.
    std::size_t used() const;

private:
    friend class File;
    Refusal claim(const boost::asio::ip::address& client, std::size_t bytes);
    void giveBack(const boost::asio::ip::address& client, std::size_t bytes);

    const QString m_folder;
    const std::size_t m_perClient;
    const std::size_t m_total;
    const qint64 m_diskReserve;
    mutable std::mutex m_mutex;
    std::size_t m_used = 0;
    std::map<boost::asio::ip::address, std::size_t> m_clients;
    unsigned long long m_next = 0;
};

// One body's file; bytes are claimed in steps ahead of the writes.
class BodySpool::File : public SpooledBody {
public:
    File(BodySpool& spool, boost::asio::ip::address client, QString path, int descriptor);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Appends, claiming room first; on a refusal nothing is written.
    Refusal append(const char* data, std::size_t size);
    QString path() const override { return m_path; }
    qint64 size() const override { return qint64(m_size); }

private:
    BodySpool& m_spool;
    const boost::asio::ip::address m_client;
    const QString m_path;
    int m_descriptor;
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
        // Set before the body is read: where, and for whom, a large body is written.
        BodySpool* spool = nullptr;
        boost::asio::ip::address client;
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
