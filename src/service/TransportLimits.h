#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillmarsh {

// What one client may hold of the store's transport: bytes, time and sockets.
// Every limit is refused with a reply (or a closed connection) as soon as it is passed.
struct TransportLimits {
    std::size_t headerBytes = 16 * 1024;
    std::size_t bodyBytes = 16 * 1024 * 1024;
    // Body of a request with a small JSON body (an entry), or of one that needs none; a sign-in's
    // and a sign-up's are smaller still.
    std::size_t smallBodyBytes = 256 * 1024;
    // A keep-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout{30000};
    // From the first byte of a request to the end of its header block.
    std::chrono::milliseconds headerTimeout{10000};
    // A body must come on: at least a byte, and at least minBodyRate bytes a
    // second on average, within every bodyTimeout; else it is cut with 408.
    // (A chat message must be whole within bodyTimeout.)
    std::chrono::milliseconds bodyTimeout{60000};
    std::size_t minBodyRate = 1024;
    // A reply making no progress: each piece of it (replyPieceBytes) goes out within this time.
    std::chrono::milliseconds writeTimeout{60000};
    int connectionsPerAddress = 256;
    // Open connections in all; 0: as many as the descriptor budget (the
    // descriptor limit less what the store needs besides: databases, the
    // assistant), which connections share with what requests hold.
    int connections = 0;
    std::size_t webSocketMessageBytes = 1024 * 1024;
    // Memory of WebSocket messages being received (unfinished, or handed on
    // and not yet handled), per network (IPv4 address, IPv6 /48) and in all;
    // past either, the socket holding most is closed (1008).
    std::size_t webSocketReceivingBytesPerNetwork = 16 * 1024 * 1024;
    std::size_t webSocketReceivingBytes = 64 * 1024 * 1024;
    // Frames a WebSocket client has not read yet; past it the socket is closed.
    std::size_t webSocketPendingBytes = 16 * 1024 * 1024;
    // The same frames per network and in all; past either, the socket holding most is closed (1008).
    std::size_t webSocketUnreadBytesPerNetwork = 16 * 1024 * 1024;
    std::size_t webSocketUnreadBytes = 64 * 1024 * 1024;
    // HTTP replies held in memory past one piece (a large listing) until
    // their clients have read them, per network and in all; past either, the
    // connection holding most is closed, or a reply that would pass it is
    // refused with 503.
    std::size_t replyUnreadBytesPerNetwork = 16 * 1024 * 1024;
    std::size_t replyUnreadBytes = 64 * 1024 * 1024;
    // Folder, shared by the processes that name it, in which each makes a
    // folder of its own for the request bodies too large for memory (empty:
    // the system's temporary folder); and the disk those may use per network,
    // per account and in all.
    std::string spoolFolder;
    std::size_t spoolBytesPerClient = 64 * 1024 * 1024;
    std::size_t spoolBytes = 2048ull * 1024 * 1024;
    // Reverse proxies (addresses or prefixes) whose X-Forwarded-For names the
    // client of their connections; nobody else's header is believed.
    std::vector<std::string> trustedProxies;

};

} // namespace quillmarsh
