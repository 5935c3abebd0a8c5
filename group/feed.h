// Feed posts as the application holds them, and the feed calls shaped for
// the UI: four lists always present, posts typed, items passed through.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "group/api.h"

namespace tamsell::group {

struct Post {
  std::string id, farmId, kind, author, body, createdAt;
  std::string editedAt, editedBy, pinnedAt, pinnedBy, doneAt, doneBy, deletedAt, deletedBy;
};
Post postFromJson(const Json& j);
Json toJson(const Post& p);  // the optional members left out when empty

struct PostPatch {
  std::optional<std::string> body;
  std::optional<bool> pinned;
  std::optional<bool> done;
};
// Only the members the patch gives.
Json patchJson(const PostPatch& p);

struct Feed {
  std::vector<Json> items;  // post and activity items, as they came
  std::vector<Post> pinned, open, next;
  std::optional<std::string> cursor;
};
Feed feedFromJson(const Json& j);
Json toJson(const Feed& f);

// world empty: the whole group; cursor empty: the first page.
Result<Feed> getFeed(const API& api, const std::string& world, const std::string& cursor, int pageSize);
Result<Post> createPost(const API& api, const std::string& world, const std::string& kind, const std::string& author,
                        const std::string& body);
Result<Post> updatePost(const API& api, const std::string& postId, const std::string& by, const PostPatch& patch);
Status deletePost(const API& api, const std::string& postId, const std::string& by);

}  // namespace tamsell::group
