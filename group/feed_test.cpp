/*
 * Checks the feed first as pure JSON shaping and then through a group server started for the test.
 * The shaping part covers null, absent and empty members as well as patches. The server part
 * creates two posts in different worlds and then lists, updates and deletes them, so its counts
 * depend on the order of the steps.
 */
#include <gtest/gtest.h>

#include "group/feed.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace {

TEST(Feed, ShapingForTheUI) {
  Feed f = feedFromJson(parseJson(R"({"items":[{"type":"post","post":{"id":"p1"}}],"pinned":null,
      "open":[{"id":"p2","kind":"next","body":"water the crops","doneAt":"","x":1}],"cursor":"c1"})").value());
  EXPECT_TRUE(f.pinned.empty());  // null: an empty list
  EXPECT_TRUE(f.next.empty());    // absent: an empty list
  ASSERT_EQ(f.open.size(), 1u);
  EXPECT_EQ(f.open[0].body, "water the crops");
  EXPECT_EQ(f.cursor, "c1");
  Json shaped = toJson(f);
  for (const char* key : {"items", "pinned", "open", "next"}) EXPECT_TRUE(shaped[key].is_array()) << key;
  // Items stay raw JSON and come out as they went in, unlike the posts in the other lists, which
  // are rebuilt from typed fields.
  EXPECT_EQ(shaped["items"][0]["post"]["id"], "p1");
  EXPECT_FALSE(shaped["open"][0].contains("doneAt"));  // empty optional members are left out
  // Even null input gives a usable feed, and the missing cursor is written as null.
  EXPECT_TRUE(toJson(feedFromJson(Json())) ["cursor"].is_null());

  struct Case {
    // A member set to false must still be sent, since that is how a post is unpinned or reopened;
    // an unset member must not appear. The empty patch gives {}.
    PostPatch patch;
    const char* want;
  } cases[] = {
      {{.done = false}, R"({"done":false})"},
      {{.pinned = false}, R"({"pinned":false})"},
      {{.body = "new", .pinned = true}, R"({"body":"new","pinned":true})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpJson(patchJson(c.patch)), c.want);
}

TEST(Feed, PostsAcrossTheWire) {
  // A server of its own means the feed starts empty, so the exact counts below hold.
  auto server = TestServer::start(TAMSELL_SOURCE_DIR);
  ASSERT_TRUE(server) << server.error().message;
  API api((*server)->url(), (*server)->token());

  auto next = createPost(api, "Farm_1", "next", "Ann", "water the crops");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->farmId, "Farm_1");
  EXPECT_EQ(next->author, "Ann");
  auto note = createPost(api, "Farm_2", "note", "Bo", "found a geode").value();

  // An empty world lists both farms' posts, while next holds the one post of kind "next".
  auto group = getFeed(api, "", "", 50).value();
  EXPECT_EQ(group.items.size(), 2u);
  ASSERT_EQ(group.next.size(), 1u);
  EXPECT_EQ(group.next[0].id, next->id);
  auto one = getFeed(api, "Farm_2", "", 50).value();
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.items[0]["post"]["id"], note.id);

  // Ticking an item leaves its text alone; pinning and unpinning.
  auto done = updatePost(api, next->id, "Bo", {.done = true}).value();
  EXPECT_EQ(done.body, "water the crops");
  EXPECT_EQ(done.doneBy, "Bo");
  // The pinned state is read from pinnedAt: filled after pinning, empty again after unpinning.
  EXPECT_FALSE(updatePost(api, note.id, "Bo", {.pinned = true}).value().pinnedAt.empty());
  EXPECT_TRUE(updatePost(api, note.id, "Bo", {.pinned = false}).value().pinnedAt.empty());

  // Refusals arrive as the hub's own words.
  auto refused = updatePost(api, note.id, "Bo", {.done = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "only next up items can be done");
  EXPECT_FALSE(createPost(api, "Farm_1", "shout", "Ann", "x"));

  ASSERT_TRUE(deletePost(api, note.id, "Bo"));
  // The note was the one post in Farm_2, so its list is empty after the deletion.
  EXPECT_TRUE(getFeed(api, "Farm_2", "", 50).value().items.empty());
}

}  // namespace
}  // namespace tamsell::group
