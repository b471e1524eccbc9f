// What downloads keep alive of replaced versions: charged to the downloading
// network once per version, bounded per network and in all, the oldest kept
// version given up first, and given back when the last download of it ends.
#include "service/OpenDownloads.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

QStringList sorted(QStringList keys)
{
    keys.sort();
    return keys;
}

} // namespace

TEST(OpenDownloads, OnlyRetiredVersionsAreKeptEachChargedOncePerNetworkUntilItsLastDownloadEnds)
{
    OpenDownloads downloads(100, 1000);
    auto first = downloads.open(QStringLiteral("old"), 40, QStringLiteral("a"));
    auto second = downloads.open(QStringLiteral("old"), 40, QStringLiteral("a"));
    auto other = downloads.open(QStringLiteral("old"), 40, QStringLiteral("b"));
    const auto served = downloads.open(QStringLiteral("current"), 500, QStringLiteral("a"));
    EXPECT_EQ(sorted(downloads.keys()), (QStringList{"current", "old"}));

    EXPECT_EQ(downloads.keepRetired({{QStringLiteral("old"), 1}}), QStringList{"old"});
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 40);
    EXPECT_EQ(downloads.keptBytes(), 80);

    first.reset();
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 40);
    second.reset();
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 0);
    EXPECT_EQ(downloads.keepRetired({{QStringLiteral("old"), 1}}), QStringList{"old"});
    other.reset();
    EXPECT_EQ(downloads.keptBytes(), 0);
    EXPECT_TRUE(downloads.keepRetired({{QStringLiteral("old"), 1}}).isEmpty());
    EXPECT_EQ(downloads.keys(), QStringList{"current"});
}

TEST(OpenDownloads, PastANetworksBoundItGivesUpItsOldestVersion)
{
    OpenDownloads downloads(100, 1000);
    const auto older = downloads.open(QStringLiteral("older"), 60, QStringLiteral("a"));
    const auto newer = downloads.open(QStringLiteral("newer"), 60, QStringLiteral("a"));
    const auto elsewhere = downloads.open(QStringLiteral("older"), 60, QStringLiteral("b"));
    const QStringList kept = downloads.keepRetired({{QStringLiteral("older"), 1}, {QStringLiteral("newer"), 2}});
    EXPECT_TRUE(older->givenUp());
    EXPECT_FALSE(newer->givenUp());
    EXPECT_FALSE(elsewhere->givenUp());
    EXPECT_EQ(sorted(kept), (QStringList{"newer", "older"}));
    EXPECT_EQ(downloads.keptBytes(QStringLiteral("a")), 60);
    EXPECT_EQ(downloads.keptBytes(), 120);
}

TEST(OpenDownloads, PastTheBoundInAllTheNetworkKeepingMostGivesUpItsOldestVersion)
{
    OpenDownloads downloads(1000, 150);
    const auto a1 = downloads.open(QStringLiteral("k1"), 60, QStringLiteral("a"));
    const auto a2 = downloads.open(QStringLiteral("k2"), 30, QStringLiteral("a"));
    const auto b1 = downloads.open(QStringLiteral("k3"), 50, QStringLiteral("b"));
    const auto b2 = downloads.open(QStringLiteral("k4"), 30, QStringLiteral("b"));
    downloads.keepRetired({{QStringLiteral("k1"), 1}, {QStringLiteral("k2"), 2}, {QStringLiteral("k3"), 3}});
    EXPECT_EQ(downloads.keptBytes(), 140);
    EXPECT_FALSE(a1->givenUp());

    // One more retired: 170 in all, a keeping 90 and b 80.
    const QStringList kept = downloads.keepRetired(
        {{QStringLiteral("k1"), 1}, {QStringLiteral("k2"), 2}, {QStringLiteral("k3"), 3}, {QStringLiteral("k4"), 4}});
    EXPECT_TRUE(a1->givenUp());
    EXPECT_FALSE(a2->givenUp() || b1->givenUp() || b2->givenUp());
    EXPECT_EQ(sorted(kept), (QStringList{"k2", "k3", "k4"}));
    EXPECT_EQ(downloads.keptBytes(), 110);
    EXPECT_EQ(sorted(downloads.keys()), (QStringList{"k2", "k3", "k4"}));
}
