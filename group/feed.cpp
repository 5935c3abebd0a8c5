/*
 * Converts feed pages and posts between the group server's JSON and the application's structs, and
 * wraps the API's feed calls to return those structs. Reading is lenient: a missing or wrongly
 * typed list becomes an empty one and a missing cursor stays unset, so the UI gets the same five
 * members for every feed. Errors from the API are passed on as they are.
 */
#include "group/feed.h"

namespace tamsell::group {

namespace {

std::vector<Post> postList(const Json& j, const char* key) {
  std::vector<Post> out;
  // The tests run in this order because j is const: j[key] can't add a missing key, so contains
  // has to come first.
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;  // absent or null: empty
  for (const auto& p : j[key]) {
    // An entry that isn't an object is dropped without failing the list, so the result can be
    // shorter than the array.
    if (p.is_object()) out.push_back(postFromJson(p));
  }
  return out;
}

}  // namespace

Post postFromJson(const Json& j) {
  Post p;
  readFields(j, p, field("id", &Post::id), field("farmId", &Post::farmId), field("kind", &Post::kind),
             field("author", &Post::author), field("body", &Post::body), field("createdAt", &Post::createdAt),
             field("editedAt", &Post::editedAt), field("editedBy", &Post::editedBy),
             field("pinnedAt", &Post::pinnedAt), field("pinnedBy", &Post::pinnedBy), field("doneAt", &Post::doneAt),
             field("doneBy", &Post::doneBy), field("deletedAt", &Post::deletedAt),
             field("deletedBy", &Post::deletedBy));
  return p;
}

Json toJson(const Post& p) {
  // These six are written even when empty, unlike the members below.
  Json j{{"id", p.id},         {"farmId", p.farmId}, {"kind", p.kind},
         {"author", p.author}, {"body", p.body},     {"createdAt", p.createdAt}};
  putOmit(j, "editedAt", p.editedAt);
  putOmit(j, "editedBy", p.editedBy);
  putOmit(j, "pinnedAt", p.pinnedAt);
  putOmit(j, "pinnedBy", p.pinnedBy);
  putOmit(j, "doneAt", p.doneAt);
  putOmit(j, "doneBy", p.doneBy);
  putOmit(j, "deletedAt", p.deletedAt);
  putOmit(j, "deletedBy", p.deletedBy);
  return j;
}

Json patchJson(const PostPatch& p) {
  // Starts as an object so that an empty patch becomes {} and not null.
  Json j = Json::object();
  if (p.body) j["body"] = *p.body;
  // Asks whether pinned is set, not whether it is true: false is sent and unpins the post, while
  // an unset member isn't sent at all.
  if (p.pinned) j["pinned"] = *p.pinned;
  if (p.done) j["done"] = *p.done;
  return j;
}

Feed feedFromJson(const Json& j) {
  Feed f;
  if (j.is_object() && j.contains("items") && j["items"].is_array()) {
    // Items are copied whole and unchecked, so members unknown here still reach the UI; in the
    // typed lists below they are lost.
    for (const auto& it : j["items"]) f.items.push_back(it);
  }
  f.pinned = postList(j, "pinned");
  f.open = postList(j, "open");
  f.next = postList(j, "next");
  // A null cursor, or one that isn't a string, leaves f.cursor unset, which toJson writes as null.
  if (j.is_object() && j.contains("cursor") && j["cursor"].is_string()) f.cursor = j["cursor"].get<std::string>();
  return f;
}

Json toJson(const Feed& f) {
  auto posts = [](const std::vector<Post>& v) {
    // Made an array up front, so an empty list comes out as [] and not as null.
    Json a = Json::array();
    for (const auto& p : v) a.push_back(toJson(p));
    return a;
  };
  Json items = Json::array();
  for (const auto& it : f.items) items.push_back(it);
  return Json{{"items", items},
              {"pinned", posts(f.pinned)},
              {"open", posts(f.open)},
              {"next", posts(f.next)},
              {"cursor", f.cursor ? Json(*f.cursor) : Json(nullptr)}};
}

Result<Feed> getFeed(const API& api, const std::string& world, const std::string& cursor, int pageSize) {
  auto j = api.feed(world, cursor, pageSize);
  if (!j) return fail(j.error());
  return feedFromJson(*j);
}

Result<Post> createPost(const API& api, const std::string& world, const std::string& kind, const std::string& author,
                        const std::string& body) {
  auto j = api.createPost(world, kind, author, body);
  if (!j) return fail(j.error());
  return postFromJson(*j);
}

Result<Post> updatePost(const API& api, const std::string& postId, const std::string& by, const PostPatch& patch) {
  auto j = api.updatePost(postId, by, patchJson(patch));
  if (!j) return fail(j.error());
  return postFromJson(*j);
}

Status deletePost(const API& api, const std::string& postId, const std::string& by) {
  return api.deletePost(postId, by);
}

}  // namespace tamsell::group
