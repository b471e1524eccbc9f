// The folder of request bodies that several store processes share: each has
// a folder of its own, a starting one removes only those of ended processes
// (never through a link, never another user's), and disk is claimed as bodies
// are written, per network, per account and in all.
#include "service/BodySpool.h"
#include "service/DescriptorBudget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmarsh;
using namespace quillmarsh::transport;

namespace {

// Two distinct client addresses; the spool keeps a disk claim per address, so bodies from one
// count against the other only in the total.
const boost::asio::ip::address alicesAddress = boost::asio::ip::make_address("192.0.2.1");
const boost::asio::ip::address bobsAddress = boost::asio::ip::make_address("198.51.100.7");

// QDir::System and QDir::Hidden make the listing include links and odd entries, so a planted link
// under the prefix is seen too.
QStringList processFolders(const QString& parent)
{
    return QDir(parent).entryList({QString::fromLatin1(BodySpool::folderPrefix) + '*'},
                                  QDir::Dirs | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A folder as a store process leaves it: its lock and a file; the lock held while `alive`.
struct PlantedFolder {
    // Leaves a 4096-byte body-3 and a lock file in the folder; with alive, the exclusive lock is
    // taken and held for this object's lifetime.
    PlantedFolder(const QString& parent, const QString& name, bool alive) : path(QDir(parent).filePath(name))
    {
        EXPECT_TRUE(QDir().mkpath(path));
        QFile body(QDir(path).filePath(QStringLiteral("body-3")));
        EXPECT_TRUE(body.open(QIODevice::WriteOnly));
        body.write(QByteArray(4096, 'x'));
        // Created 0600 with O_CLOEXEC; an ended folder still has its lock file, only nobody holds
        // the lock.
        lock = ::open(QFile::encodeName(QDir(path).filePath(QStringLiteral("lock"))).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(lock, 0);
        if (alive) {
            // LOCK_NB makes a lock already held fail the expectation instead of hanging the test.
            EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
    }
    // Closing the descriptor drops the flock, so the folder counts as ended once this object is
    // gone.
    ~PlantedFolder() { ::close(lock); }
    QString path;
    int lock = -1;
};

} // namespace

TEST(BodySpoolTest, ProcessesSharingAFolderEachWriteAndReadTheirOwnBodies)
{
    QTemporaryDir root;
    const QString parent = QDir(root.path()).filePath(QStringLiteral("request-bodies"));
    // Arguments are the parent folder, a 64 MiB per-network limit, a 1 GiB total and a disk
    // reserve of zero.
    BodySpool a(parent, 64 << 20, 1 << 30, 0);
    // Set by create when it returns no file; appends report their refusal as return value instead.
    BodySpool::Refusal refusal{};
    const auto alices = a.create(alicesAddress, QStringLiteral("alice"), refusal);
    ASSERT_TRUE(alices);
    ASSERT_EQ(alices->append("alice's ", 8), BodySpool::Refusal::none);

    // Another process starts beside it, takes bodies, stops; and one more starts.
    {
        BodySpool b(parent, 64 << 20, 1 << 30, 0);
        EXPECT_NE(b.folder(), a.folder());
        const auto bobs = b.create(bobsAddress, QStringLiteral("bob"), refusal);
        ASSERT_TRUE(bobs);
        ASSERT_EQ(bobs->append("bob's document", 14), BodySpool::Refusal::none);
        EXPECT_EQ(bobs->readAll(), "bob's document");
    }
    BodySpool c(parent, 64 << 20, 1 << 30, 0);
    const auto others = c.create(bobsAddress, QStringLiteral("bob"), refusal);
    ASSERT_TRUE(others);
    ASSERT_EQ(others->append("another body", 12), BodySpool::Refusal::none);

    // a's body still appends and reads back after b ended and c started, so neither touched a's
    // live folder.
    ASSERT_EQ(alices->append("document", 8), BodySpool::Refusal::none);
    EXPECT_EQ(alices->readAll(), "alice's document");
    EXPECT_TRUE(QFileInfo(a.folder()).isDir());
    // b's folder is gone once b ended and c started; only a's and c's remain.
    QStringList expected{QFileInfo(a.folder()).fileName(), QFileInfo(c.folder()).fileName()};
    expected.sort();
    EXPECT_EQ(processFolders(parent), expected);
    // Owner-only, and its bodies have no name to be opened by.
    EXPECT_EQ(QFileInfo(a.folder()).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                                      | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    // alices is still open, yet the listing holds only the lock file.
    EXPECT_EQ(QDir(a.folder()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"lock"});
    // An empty account is accepted when creating a body.
    EXPECT_TRUE(a.create(alicesAddress, {}, refusal));
}

TEST(BodySpoolTest, AStartingProcessRemovesOnlyTheFoldersOfEndedProcessesOfItsUser)
{
    QTemporaryDir root;
    const QString parent = QDir(root.path()).filePath(QStringLiteral("request-bodies"));
    ASSERT_TRUE(QDir().mkpath(parent));
    const QString prefix = QString::fromLatin1(BodySpool::folderPrefix);
    const PlantedFolder ended(parent, prefix + "ended", false);
    const PlantedFolder live(parent, prefix + "live", true);
    // A crash between removing a folder's lock and the folder.
    ASSERT_TRUE(QDir().mkpath(QDir(parent).filePath(prefix + "unlocked")));
    // Another local user's: not the store's to remove, whatever its lock says.
    const PlantedFolder foreign(parent, prefix + "foreign", false);
    // Giving the folder another owner needs root; without it the foreign check below is skipped.
    const bool canChown = ::geteuid() == 0;
    if (canChown) {
        ASSERT_EQ(::chown(QFile::encodeName(foreign.path).constData(), 65534, 65534), 0);
    }
    // A link planted under a folder's name: its target's files stay.
    QTemporaryDir victim;
    QFile kept(QDir(victim.path()).filePath(QStringLiteral("kept")));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    ASSERT_TRUE(QFile::link(victim.path(), QDir(parent).filePath(prefix + "link")));
    // A second link, named like a folder's lock, pointing at the same target.
    ASSERT_TRUE(QFile::link(victim.path(), QDir(parent).filePath(prefix + "link-lock")));

    // Construction alone does the cleanup checked below.
    const BodySpool spool(parent, 64 << 20, 1 << 30, 0);

    EXPECT_FALSE(QFileInfo::exists(ended.path));
    EXPECT_FALSE(QFileInfo::exists(QDir(parent).filePath(prefix + "unlocked")));
    EXPECT_TRUE(QFileInfo::exists(QDir(live.path).filePath(QStringLiteral("body-3"))));
    if (canChown) {
        EXPECT_TRUE(QFileInfo::exists(QDir(foreign.path).filePath(QStringLiteral("body-3"))));
    }
    // The target's file survives and the link itself is left in place as a symlink.
    EXPECT_TRUE(QFileInfo::exists(kept.fileName()));
    EXPECT_TRUE(QFileInfo(QDir(parent).filePath(prefix + "link")).isSymLink());
    EXPECT_TRUE(QFileInfo(spool.folder()).isDir());
}

TEST(BodySpoolTest, AFolderOfBodiesIsNeverMadeThroughALink)
{
    QTemporaryDir root;
    QTemporaryDir elsewhere;
    const QString parent = QDir(root.path()).filePath(QStringLiteral("request-bodies"));
    // The parent path is itself a link, so construction throws and the link's target stays empty.
    ASSERT_TRUE(QFile::link(elsewhere.path(), parent));
    EXPECT_THROW(BodySpool(parent, 64 << 20, 1 << 30, 0), std::runtime_error);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST(BodySpoolTest, DiskIsClaimedAsItIsWrittenPerNetworkPerAccountAndInAll)
{
    QTemporaryDir root;
    const std::size_t perClient = 1024 * 1024;
    // Per network 1 MiB, in all 3 MiB, no disk reserve.
    BodySpool spool(root.path(), perClient, 3 * perClient, 0);
    const std::string piece(65 * 1024, 'x');
    BodySpool::Refusal refusal{};

    // A 65 KiB body holds 65 KiB: fifteen fit in one network's megabyte.
    std::vector<std::shared_ptr<BodySpool::File>> bodies;
    // Fifteen pieces make 975 KiB; a sixteenth would make 1040 KiB, over the 1024 KiB per-network
    // limit, so it is refused with client.
    for (int i = 0; i < 15; ++i) {
        bodies.push_back(spool.create(alicesAddress, {}, refusal));
        ASSERT_TRUE(bodies.back());
        ASSERT_EQ(bodies.back()->append(piece.data(), piece.size()), BodySpool::Refusal::none) << i;
    }
    EXPECT_EQ(spool.used(), 15 * piece.size());
    EXPECT_EQ(bodies.back()->append(piece.data(), piece.size()), BodySpool::Refusal::client);
    // A refused append claims nothing: the last body still holds its single 65 KiB piece.
    EXPECT_EQ(bodies.back()->size(), qint64(piece.size()));
    // Dropping every file returns its claim, bringing used back to zero.
    bodies.clear();
    EXPECT_EQ(spool.used(), 0u);

    struct Case {
        const char* what;
        boost::asio::ip::address address;
        QString account;
        BodySpool::Refusal expected;
    };
    const auto other = boost::asio::ip::make_address("203.0.113.9");
    const auto third = boost::asio::ip::make_address("203.0.113.10");
    // Alice holds 900 KiB from her network under her account.
    const auto held = spool.create(alicesAddress, QStringLiteral("alice"), refusal);
    const std::string large(900 * 1024, 'x');
    ASSERT_EQ(held->append(large.data(), large.size()), BodySpool::Refusal::none);
    // Each case adds 200 KiB to the 900 KiB held: 1100 KiB is refused when the account or the
    // network is shared, and accepted when neither is.
    const Case cases[] = {
        {"her account from another network", bobsAddress, QStringLiteral("alice"), BodySpool::Refusal::account},
        {"her network under another account", alicesAddress, QStringLiteral("bob"), BodySpool::Refusal::client},
        {"another account and network", bobsAddress, QStringLiteral("bob"), BodySpool::Refusal::none},
    };
    // Each body is released at the end of its iteration, so only held's 900 KiB remains claimed
    // afterwards.
    for (const Case& c : cases) {
        const auto body = spool.create(c.address, c.account, refusal);
        ASSERT_TRUE(body) << c.what;
        EXPECT_EQ(body->append(large.data(), 200 * 1024), c.expected) << c.what;
    }
    // In all: two more networks' 900 KiB pass the 3 MiB total.
    const auto second = spool.create(other, {}, refusal);
    ASSERT_EQ(second->append(large.data(), large.size()), BodySpool::Refusal::none);
    const auto fourthNetwork = spool.create(third, {}, refusal);
    ASSERT_EQ(fourthNetwork->append(large.data(), large.size()), BodySpool::Refusal::none);
    const auto fifth = spool.create(bobsAddress, {}, refusal);
    EXPECT_EQ(fifth->append(large.data(), large.size()), BodySpool::Refusal::total);
}

TEST(BodySpoolTest, EachBodyFileTakesADescriptorOfTheBudget)
{
    QTemporaryDir root;
    // A budget of eight descriptors, of which six bodies are admitted.
    const auto budget = std::make_shared<DescriptorBudget>(8);
    BodySpool spool(root.path(), 64 << 20, 1 << 30, 0, budget);
    BodySpool::Refusal refusal{};
    std::vector<std::shared_ptr<BodySpool::File>> bodies;
    // Three quarters of the budget are the requests' to hold.
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(spool.create(alicesAddress, {}, refusal));
        ASSERT_TRUE(bodies.back()) << i;
    }
    // The seventh is refused and reports descriptors through the out-parameter.
    EXPECT_FALSE(spool.create(alicesAddress, {}, refusal));
    EXPECT_EQ(refusal, BodySpool::Refusal::descriptors);
    // The rest is kept for connections, which count in the requests' part too.
    auto connection = budget->takeConnection();
    EXPECT_TRUE(connection);
    // Five bodies plus the connection are six again, so the next create is still refused.
    bodies.pop_back();
    EXPECT_FALSE(spool.create(alicesAddress, {}, refusal));
    // Releasing the connection frees its share, and a sixth body fits.
    connection.reset();
    EXPECT_TRUE(spool.create(alicesAddress, {}, refusal));
}

TEST(BodySpoolTest, AFolderWhoseSetUpFailsLeavesNothingBehind)
{
    // Out of descriptors at each step of the set-up: the parent's, the new
    // folder's, its lock's. None of them may leave the folder behind.
    for (const int spare : {0, 1, 2}) {
        QTemporaryDir root;
        const QString parent = QDir(root.path()).filePath(QStringLiteral("bodies"));
        ASSERT_TRUE(QDir().mkpath(parent));
        // The soft limit is lowered to at most 4096 so that opening /dev/null until failure
        // exhausts it quickly.
        rlimit original{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
        rlimit lowered = original;
        lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> taken;
        // Opens until the process has no descriptor left; spare is then how many the constructor
        // may use.
        for (int descriptor; (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(descriptor);
        ASSERT_GE(taken.size(), std::size_t(spare));
        for (int i = 0; i < spare; ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        bool failed = false;
        try {
            BodySpool spool(parent, 64 << 20, 1 << 30, 0);
        } catch (const std::runtime_error&) {
            failed = true;
        }
        // Descriptors and the limit are restored before the expectations, so the test framework
        // can open files again.
        for (const int descriptor : taken)
            ::close(descriptor);
        setrlimit(RLIMIT_NOFILE, &original);
        EXPECT_TRUE(failed) << spare;
        // Whichever step ran out, the parent must hold nothing, not even a folder with no lock.
        EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList()) << spare;
    }
}

TEST(BodySpoolTest, TheDiskReserveIsKeptFree)
{
    QTemporaryDir root;
    // A reserve of half the largest qint64 exceeds any free space, so the first byte is refused
    // with disk and nothing stays claimed.
    BodySpool spool(root.path(), 64 << 20, 1 << 30, std::numeric_limits<qint64>::max() / 2);
    BodySpool::Refusal refusal{};
    const auto body = spool.create(alicesAddress, {}, refusal);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->append("x", 1), BodySpool::Refusal::disk);
    EXPECT_EQ(spool.used(), 0u);
}
