/*
 * Tests the session store against a clock the fixture moves by hand. A session lives 60 s after
 * its last `Find` or `Update`, and each of these resets that time. Expired sessions are dropped,
 * and their shared file lists released, when the store is next used. Ids are 32 characters and
 * distinct, and `SessionIdFromCookies` picks the id out of a Cookie header.
 */
#include "server/SessionStore.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane::server {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{};
    // `now` starts at the clock's epoch and changes only when a test adds to it, so each expiry
    // lands on an exact second.
    SessionStore store{60s, [this] { return now; }};
};

TEST_F(SessionStoreTest, ASessionEndsItsLifetimeAfterItsLastUse) {
    const std::string id = store.Create({"100", nullptr, {}});
    ASSERT_EQ(id.size(), 32u);

    now += 50s;
    ASSERT_TRUE(store.Find(id)); // a use: the lifetime starts again
    now += 50s;
    ASSERT_TRUE(store.Update(id, [](Session& session) { session.logFolder = "2019"; }));
    EXPECT_EQ(store.Find(id)->logFolder, "2019");

    // The last use was at 100 s, so at 160 s exactly 60 s have passed and the session is already
    // gone.
    now += 60s;
    EXPECT_FALSE(store.Find(id));
    EXPECT_FALSE(store.Update(id, [](Session&) {}));
    EXPECT_EQ(store.Count(), 0u);
}

TEST_F(SessionStoreTest, AnExpiredSessionLetsGoOfItsFilesAtTheNextUseOfTheStore) {
    auto files = std::make_shared<const ListedFiles>(ListedFiles{"a.txt"});
    const std::weak_ptr<const ListedFiles> held = files;
    store.Create({"100", std::move(files), {}});
    now += 50s;
    // This session is created at 50 s. At 70 s the first session is 70 s old, and the `Find` of
    // this one clears it. The expired `weak_ptr` shows the store held the file list's only owner.
    const std::string other = store.Create({"200", nullptr, {}});

    // Only uses of other sessions follow: no new session starts.
    now += 20s;
    EXPECT_TRUE(store.Find(other));
    EXPECT_TRUE(held.expired());
}

TEST_F(SessionStoreTest, IdsAreRandomAndUnrelated) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        ids.insert(store.Create({"100", nullptr, {}}));
    }
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_FALSE(store.Find("0"));
    EXPECT_FALSE(store.Find(""));
}

TEST(SessionCookieTest, FindsTheSessionAmongOtherCookies) {
    EXPECT_EQ(SessionIdFromCookies("korvane_session=abc"), "abc");
    EXPECT_EQ(SessionIdFromCookies("a=1; korvane_session=abc; b=2"), "abc");
    // The key must match the whole cookie name, so a longer name ending in "korvane_session"
    // yields an empty id.
    EXPECT_EQ(SessionIdFromCookies("xkorvane_session=abc"), "");
    EXPECT_EQ(SessionIdFromCookies(""), "");
}

} // namespace
} // namespace korvane::server
