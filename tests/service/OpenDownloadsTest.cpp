// What downloads keep alive of replaced versions: counted once in all,
// charged to each downloading network and to the version's owner, bounded
// per network and in all, whoever keeps most giving up its oldest version
// first, and given back when the last download of it ends.
#include "service/OpenDownloads.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace quillmarsh;

namespace {

// keys() is compared as a sorted list, so no order of its own is relied on.
QStringList sorted(QStringList keys)
{
    keys.sort();
    return keys;
}

// Retired at `at`, each of an owner of its own unless one is named.
OpenDownloads::Retired retired(qint64 at, const QString& owner = {})
{
    // A null owner is named after the retirement time, so retired(1) is owned by "owner 1".
    return {at, owner.isNull() ? QStringLiteral("owner %1").arg(at) : owner};
}

} // namespace

TEST(OpenDownloads, OnlyRetiredVersionsAreKeptCountedOnceInAllAndOncePerNetworkUntilItsLastDownloadEnds)
{
    // The bounds are 100 per network and 1000 in all; neither is reached in this test.
    OpenDownloads downloads(100, 1000);
    auto first = downloads.open(QStringLiteral("old"), 40, QStringLiteral("a"));
    auto second = downloads.open(QStringLiteral("old"), 40, QStringLiteral("a"));
    auto other = downloads.open(QStringLiteral("old"), 40, QStringLiteral("b"));
    const auto served = downloads.open(QStringLiteral("current"), 500, QStringLiteral("a"));
    // keys() lists every key with an open download, retired or not.
    EXPECT_EQ(sorted(downloads.keys()), (QStringList{"current", "old"}));

    // Only "old" is retired; "current", though it is being downloaded, is never counted as kept.
    EXPECT_EQ(downloads.keepRetired({{QStringLiteral("old"), retired(1)}}), QStringList{"old"});
    // a's two downloads share one charge of 40, and b, the owner and the total are each charged 40
    // once.
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 40);
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("b")), 40);
    EXPECT_EQ(downloads.keptBytesOf(QStringLiteral("owner 1")), 40);
    EXPECT_EQ(downloads.keptBytes(), 40);

    // a stays charged until its second download of "old" ends.
    first.reset();
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 40);
    second.reset();
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 0);
    // b is still downloading "old", so it is still kept.
    EXPECT_EQ(downloads.keepRetired({{QStringLiteral("old"), retired(1)}}), QStringList{"old"});
    EXPECT_EQ(downloads.keptBytes(), 40);
    // With the last download gone, the 40 is given back everywhere, a later keepRetired keeps
    // nothing, and "old" leaves keys().
    other.reset();
    EXPECT_EQ(downloads.keptBytes(), 0);
    EXPECT_EQ(downloads.keptBytesOf(QStringLiteral("owner 1")), 0);
    EXPECT_TRUE(downloads.keepRetired({{QStringLiteral("old"), retired(1)}}).isEmpty());
    EXPECT_EQ(downloads.keys(), QStringList{"current"});
}

TEST(OpenDownloads, PastANetworksBoundItGivesUpItsOldestVersion)
{
    // Network a keeps "older" and "newer", 60 each: 120 passes its bound of 100, so "older",
    // retired first, is given up by a's download only.
    OpenDownloads downloads(100, 1000);
    const auto older = downloads.open(QStringLiteral("older"), 60, QStringLiteral("a"));
    const auto newer = downloads.open(QStringLiteral("newer"), 60, QStringLiteral("a"));
    const auto elsewhere = downloads.open(QStringLiteral("older"), 60, QStringLiteral("b"));
    const QStringList kept =
        downloads.keepRetired({{QStringLiteral("older"), retired(1)}, {QStringLiteral("newer"), retired(2)}});
    EXPECT_TRUE(older->givenUp());
    EXPECT_FALSE(newer->givenUp());
    EXPECT_FALSE(elsewhere->givenUp());
    // "older" is still kept through b, so the total is 60 + 60 = 120 while a keeps 60.
    EXPECT_EQ(sorted(kept), (QStringList{"newer", "older"}));
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 60);
    EXPECT_EQ(downloads.keptBytes(), 120);
}

TEST(OpenDownloads, PastTheBoundInAllTheNetworkKeepingMostGivesUpItsOldestVersion)
{
    // The bound in all is 150, and k1, k2 and k3 keep 60 + 30 + 50 = 140, within it.
    OpenDownloads downloads(1000, 150);
    const auto a1 = downloads.open(QStringLiteral("k1"), 60, QStringLiteral("a"));
    const auto a2 = downloads.open(QStringLiteral("k2"), 30, QStringLiteral("a"));
    const auto b1 = downloads.open(QStringLiteral("k3"), 50, QStringLiteral("b"));
    const auto b2 = downloads.open(QStringLiteral("k4"), 30, QStringLiteral("b"));
    downloads.keepRetired(
        {{QStringLiteral("k1"), retired(1)}, {QStringLiteral("k2"), retired(2)}, {QStringLiteral("k3"), retired(3)}});
    EXPECT_EQ(downloads.keptBytes(), 140);
    EXPECT_FALSE(a1->givenUp());

    // One more retired: 170 in all, a keeping 90 and b 80.
    const QStringList kept = downloads.keepRetired(
        {{QStringLiteral("k1"), retired(1)}, {QStringLiteral("k2"), retired(2)}, {QStringLiteral("k3"), retired(3)},
         {QStringLiteral("k4"), retired(4)}});
    // a keeps more than b, so its oldest, k1, is given up: 170 - 60 = 110. With no download left,
    // k1 also leaves keys().
    EXPECT_TRUE(a1->givenUp());
    EXPECT_FALSE(a2->givenUp() || b1->givenUp() || b2->givenUp());
    EXPECT_EQ(sorted(kept), (QStringList{"k2", "k3", "k4"}));
    EXPECT_EQ(downloads.keptBytes(), 110);
    EXPECT_EQ(sorted(downloads.keys()), (QStringList{"k2", "k3", "k4"}));
}

// One account's replaced versions read from many addresses, beside a user
// reading someone else's: the account is the one keeping most.
TEST(OpenDownloads, ManyNetworksReadingOneOwnersVersionsMakeThatOwnerGiveWayFirst)
{
    struct Case {
        const char* what;
        int strangerVersions;
        bool strangerGivesWay;
    };
    for (const Case& c : {Case{"one version, counted once, fits", 1, false},
                          Case{"two versions pass the bound: the stranger's oldest goes", 2, true}}) {
        SCOPED_TRACE(c.what);
        // The bound in all is 100. Each stranger version is 30 bytes read from six networks and
        // counted once, beside the user's 50.
        OpenDownloads downloads(1000, 100);
        QHash<QString, OpenDownloads::Retired> replaced;
        std::vector<std::unique_ptr<OpenDownloads::Download>> stranger;
        for (int v = 0; v < c.strangerVersions; ++v) {
            const QString key = QStringLiteral("s%1").arg(v);
            replaced.insert(key, retired(v + 1, QStringLiteral("stranger")));
            for (int n = 0; n < 6; ++n)
                stranger.push_back(downloads.open(key, 30, QStringLiteral("network %1 %2").arg(v).arg(n)));
        }
        const auto user = downloads.open(QStringLiteral("theirs"), 50, QStringLiteral("user"));
        replaced.insert(QStringLiteral("theirs"), retired(9, QStringLiteral("owner")));
        // With one version, 30 + 50 = 80 fits. With two, 60 + 50 = 110 passes the bound. No
        // network keeps more than the user's 50, but the owner "stranger" keeps 60 against 50, so
        // its oldest version, s0, goes, which brings the total back to 80.
        downloads.keepRetired(replaced);
        EXPECT_FALSE(user->givenUp());
        // The first six downloads are those of s0.
        for (std::size_t i = 0; i < stranger.size(); ++i)
            EXPECT_EQ(stranger[i]->givenUp(), c.strangerGivesWay && i < 6) << i;
        EXPECT_EQ(downloads.keptBytes(), 80);
    }
}
