/*
 * Lets a caller run the application's operations by name, with arguments and results as JSON. The
 * constructor fills one table: bind wraps a typed lambda over the App or its Engine, and the Arg
 * specializations turn each JSON argument into the lambda's parameter type. When call() runs an
 * entry, the argument count is checked first, then each argument's kind, then the lambda runs and
 * answer and asJson turn its return value into JSON. Failures come back as a Result, and call()
 * gives them their final form according to the entry's coded flag. The lambdas hold references to
 * the App and its Engine, so both must outlive the Service.
 */
#include "shell/service.h"

#include <tuple>
#include <utility>

#include "base/log.h"
#include "engine/details.h"
#include "engine/discord.h"
#include "engine/limits.h"
#include "shell/app.h"

namespace tamsell::shell {

namespace {

// ---- arguments ----------------------------------------------------------------------------------

template <typename T>
struct Arg;

// Arg has no general definition, so binding an operation to a parameter type without a
// specialization here fails to compile. Each specialization pairs the check with kind, the phrase
// that completes "argument 1 of X must be ...".
template <>
struct Arg<std::string> {
  static constexpr const char* kind = "text of at most 16 KB";
  // The length counts bytes, not characters, so accented letters and emoji use up the limit
  // faster. The empty string passes; an operation that needs some text has to check that itself.
  // The figure in kind is written by hand and has to follow kText.
  static std::optional<std::string> from(const Json& v) {
    if (!v.is_string() || v.get_ref<const std::string&>().size() > engine::limits::kText) return std::nullopt;
    return v.get<std::string>();
  }
};

template <>
struct Arg<bool> {
  static constexpr const char* kind = "true or false";
  // Nothing is coerced: 1, 0 and "true" are refused.
  static std::optional<bool> from(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};

template <>
struct Arg<int64_t> {
  static constexpr const char* kind = "a whole number";
  // The number has to be stored as an integer: 3 passes, while 3.0 and "3" are refused.
  static std::optional<int64_t> from(const Json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<int64_t>();
  }
};

template <>
struct Arg<Json> {
  static constexpr const char* kind = "a value of at most 16 KB";
  // A value of whatever JSON type passes, null included, so the limit applies to its dumped form.
  // Quotes and escapes count there: a text of exactly kText bytes passes as a string argument but
  // not here.
  static std::optional<Json> from(const Json& v) {
    if (dumpJson(v).size() > engine::limits::kText) return std::nullopt;
    return v;
  }
};

template <>
struct Arg<std::vector<std::string>> {
  static constexpr const char* kind = "a list of at most 256 texts";
  // The limits are separate, kList on the number of items and kText on each one. A single bad item
  // refuses the whole list, so an operation never sees a shortened one. Order and duplicates are
  // kept.
  static std::optional<std::vector<std::string>> from(const Json& v) {
    if (!v.is_array() || v.size() > engine::limits::kList) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& x : v) {
      auto s = Arg<std::string>::from(x);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return out;
  }
};

template <>
struct Arg<std::map<std::string, bool>> {
  static constexpr const char* kind = "a map of names to true or false";
  // An empty object gives an empty map. One value that is not a boolean, or one name that is too
  // long, refuses the whole map.
  static std::optional<std::map<std::string, bool>> from(const Json& v) {
    if (!v.is_object() || v.size() > engine::limits::kList) return std::nullopt;
    std::map<std::string, bool> out;
    for (const auto& [k, x] : v.items()) {
      if (!x.is_boolean() || k.size() > engine::limits::kText) return std::nullopt;
      out[k] = x.get<bool>();
    }
    return out;
  }
};

// An object whose members are each absent, null, or of the given kind.
template <typename T>
bool optionalMember(const Json& v, const char* key, std::optional<T>& out) {
  // T is deduced from the patch's field, so the field's type picks the check. An absent member and
  // a null one both leave out unset, so null can't be used to clear a field, whereas an empty
  // string arrives as a value. False means present but of the wrong kind.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  auto got = Arg<T>::from(*it);
  if (!got) return false;
  out = *got;
  return true;
}

template <>
struct Arg<engine::Engine::GroupPatch> {
  static constexpr const char* kind = "a group change (name, color, emoji)";
  // For example {"name": "Farm", "color": null} sets name and leaves color and emoji unset, while
  // {"name": 5} refuses the whole patch. Members with other names are ignored, and {} gives a
  // patch with nothing set.
  static std::optional<engine::Engine::GroupPatch> from(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    engine::Engine::GroupPatch p;
    if (!optionalMember(v, "name", p.name) || !optionalMember(v, "color", p.color) ||
        !optionalMember(v, "emoji", p.emoji)) {
      return std::nullopt;
    }
    return p;
  }
};

template <>
struct Arg<group::PostPatch> {
  static constexpr const char* kind = "a post change (body, pinned, done)";
  // Follows the same rules as the group patch: {"done": false} sets done to false, which differs
  // from leaving it out.
  static std::optional<group::PostPatch> from(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    group::PostPatch p;
    if (!optionalMember(v, "body", p.body) || !optionalMember(v, "pinned", p.pinned) ||
        !optionalMember(v, "done", p.done)) {
      return std::nullopt;
    }
    return p;
  }
};

// ---- results ------------------------------------------------------------------------------------

template <typename T>
Json asJson(const T& v) {
  // The order of these branches matters. Json has begin() and value_type itself, so without this
  // first test an object would be rebuilt as an array of its values.
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (requires { toJson(v); }) {
    // Comes before the container branch, so a type with its own toJson uses that even if it can
    // also be iterated.
    return toJson(v);
  } else if constexpr (requires { v.begin(); typename T::value_type; } && !std::is_same_v<T, std::string>) {
    // Starts from an explicit array so that an empty container becomes [] and not null. Items are
    // converted recursively, which allows lists of types that have a toJson. std::string is
    // excluded above, or it would become a list of character codes.
    Json a = Json::array();
    for (const auto& x : v) a.push_back(asJson(x));
    return a;
  } else {
    return Json(v);
  }
}

// Recognizes a Result of some type at compile time, so that answer can unwrap it.
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename R>
Result<Json> answer(R&& r) {
  using T = std::decay_t<R>;
  // Tested before IsResult because a Status has no value to convert: success becomes null.
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return fail(r.error());
    return Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    // The error is passed on unchanged; call() gives it its final form later.
    if (!r) return fail(r.error());
    return asJson(*r);
  } else {
    return asJson(r);
  }
}

template <typename... A, typename F, size_t... I>
Result<Json> invoke(const std::string& name, F& f, const Json& args, std::index_sequence<I...>) {
  // Indexing relies on bind having checked that args is an array of exactly this length. All
  // arguments are parsed before f is called, so a bad one can't leave an operation half done.
  std::tuple<std::optional<A>...> parsed{Arg<A>::from(args[I])...};
  // The fold runs left to right and bad.empty() keeps the first failure. Download with ["g", 5,
  // "x"] answers "argument 2 of Download must be text of at most 16 KB"; the third argument, also
  // wrong, is not mentioned. Positions count from one.
  std::string bad;
  ((bad.empty() && !std::get<I>(parsed) ? (void)(bad = fmt::format("argument {} of {} must be {}", I + 1, name,
                                                                   Arg<A>::kind))
                                        : (void)0),
   ...);
  if (!bad.empty()) return fail(bad);
  // From here each optional holds a value, so it can be dereferenced. A void call can't be passed
  // to answer, hence the separate branch. The call inside decltype is not evaluated, so f runs
  // once.
  if constexpr (std::is_void_v<decltype(f(*std::get<I>(parsed)...))>) {
    f(*std::get<I>(parsed)...);
    return Json(nullptr);
  } else {
    return answer(f(*std::get<I>(parsed)...));
  }
}

template <typename... A, typename F>
Service::Op bind(std::string name, bool coded, F f) {
  // The name and the lambda are copied into the operation, which can therefore outlive this call.
  // It is mutable because invoke takes f by non-const reference.
  return Service::Op{coded, [name, f](const Json& args) mutable -> Result<Json> {
                       constexpr size_t n = sizeof...(A);
                       // The count must match exactly, since there are no default arguments:
                       // SetGroupMuted with ["g"] answers "SetGroupMuted takes 2 arguments, not
                       // 1". An operation without arguments still needs an empty array.
                       if (!args.is_array() || args.size() != n) {
                         return failf("{} takes {} argument{}, not {}", name, n, n == 1 ? "" : "s",
                                      args.is_array() ? args.size() : 1);
                       }
                       return invoke<A...>(name, f, args, std::index_sequence_for<A...>{});
                     }};
}

}  // namespace

Service::Service(App& app) {
  using S = std::string;
  using Patch = engine::Engine::GroupPatch;
  // Being a reference, e lets the lambdas that capture it refer to the engine itself and stay
  // valid after the constructor returns.
  engine::Engine& e = app.engine();
  // Adding a name twice replaces the earlier entry without notice. The name given to bind appears
  // only in messages, so the two have to be kept the same.
  auto add = [this](const std::string& name, Op op) { ops_[name] = std::move(op); };

  // State, windows and application.
  add("GetState", bind<>("GetState", false, [&app] { return engine::toJson(app.view()); }));
  add("Refresh", bind<>("Refresh", false, [&app] { return app.Refresh(); }));
  add("OpenMainWindow", bind<S>("OpenMainWindow", false, [&app](const S& s) { app.OpenMainWindow(s); }));
  add("HidePanel", bind<>("HidePanel", false, [&app] { app.HidePanel(); }));
  add("Quit", bind<>("Quit", false, [&app] { app.Quit(); }));
  add("CheckForUpdates", bind<>("CheckForUpdates", false, [&app] { return app.CheckForUpdates(); }));
  add("GetDesktop", bind<>("GetDesktop", false, [&app] { return app.GetDesktop(); }));
  add("SetLaunchAtLogin", bind<bool>("SetLaunchAtLogin", false, [&app](bool on) { return app.SetLaunchAtLogin(on); }));
  add("SetNotifications", bind<bool>("SetNotifications", false, [&app](bool on) { return app.SetNotifications(on); }));
  add("OpenLink", bind<S>("OpenLink", false, [&app](const S& url) { app.OpenLink(url); }));
  add("OpenBackups", bind<>("OpenBackups", false, [&app] { return app.OpenBackups(); }));
  add("GetTheme", bind<>("GetTheme", false, [&app] { return toJson(app.GetTheme()); }));
  add("SetWindowBackground", bind<S, S>("SetWindowBackground", false,
                                        [&app](const S& w, const S& c) { return app.SetWindowBackground(w, c); }));
  add("SetAppearance", bind<S>("SetAppearance", false, [&app](const S& m) { return app.SetAppearance(m); }));
  add("SetPalette", bind<S>("SetPalette", false, [&app](const S& k) { return app.SetPalette(k); }));
  add("SetGamePalettes", bind<bool>("SetGamePalettes", false, [&app](bool on) { return app.SetGamePalettes(on); }));

  // Onboarding and profile.
  add("SuggestedName", bind<>("SuggestedName", false, [&app] { return app.SuggestedName(); }));
  add("SetName", bind<S>("SetName", false, [&app](const S& n) { return app.SetName(n); }));
  add("FinishOnboarding", bind<>("FinishOnboarding", false, [&app] { return app.FinishOnboarding(); }));
  add("DetectGames", bind<>("DetectGames", false, [&app] { return app.DetectGames(); }));
  add("SeenHints", bind<>("SeenHints", false, [&app] { return app.SeenHints(); }));
  add("DismissHint", bind<S>("DismissHint", false, [&app](const S& id) { return app.DismissHint(id); }));
  add("SetPostAs", bind<S>("SetPostAs", false, [&app](const S& n) { return app.SetPostAs(n); }));

  // Games and save folders.
  add("SavesDirInfo", bind<>("SavesDirInfo", false, [&app] { return app.SavesDirInfoOf(); }));
  // Shorthand for ChooseGameSavesDir with the game fixed to "stardew"; SetLaunchViaSteam and
  // LaunchGame below fix it the same way.
  add("ChooseSavesDir", bind<>("ChooseSavesDir", false, [&app] { return app.ChooseGameSavesDir("stardew"); }));
  add("ChooseGameSavesDir",
      bind<S>("ChooseGameSavesDir", false, [&app](const S& g) { return app.ChooseGameSavesDir(g); }));
  add("SetGameSavesDir", bind<S, S>("SetGameSavesDir", false,
                                    [&app](const S& g, const S& path) { return app.SetGameSavesDir(g, path); }));
  add("SetGameEnabled",
      bind<S, bool>("SetGameEnabled", false, [&app](const S& g, bool on) { return app.SetGameEnabled(g, on); }));
  add("SetGameLaunchViaSteam", bind<S, bool>("SetGameLaunchViaSteam", false,
                                             [&app](const S& g, bool on) { return app.SetGameLaunchViaSteam(g, on); }));
  // The result is discarded, so this answers null whatever the App method returns, unlike
  // SetGameLaunchViaSteam.
  add("SetLaunchViaSteam",
      bind<bool>("SetLaunchViaSteam", false, [&app](bool on) { (void)app.SetGameLaunchViaSteam("stardew", on); }));
  add("OpenGame", bind<S>("OpenGame", true, [&app](const S& g) { return app.OpenGame(g); }));
  add("LaunchGame", bind<>("LaunchGame", true, [&app] { return app.OpenGame("stardew"); }));

  // Groups and servers.
  add("JoinGroup", bind<S>("JoinGroup", true, [&app](const S& code) { return app.JoinGroup(code); }));
  add("MoveGroup", bind<S, S>("MoveGroup", false,
                              [&app](const S& g, const S& code) { return app.MoveGroup(g, code); }));
  // Builds its answer by hand, so the caller gets just groupId and invite. The return type is
  // spelled out because the failure and the Json are different types.
  add("SetupGroup", bind<S, S, S, S>("SetupGroup", true, [&app](const S& token, const S& name, const S& color,
                                                                  const S& mode) -> Result<Json> {
        auto r = app.SetupGroup(token, name, color, mode);
        if (!r) return fail(r.error());
        return Json{{"groupId", r->groupId}, {"invite", r->invite}};
      }));
  add("UpgradeServer",
      bind<S, S>("UpgradeServer", false, [&app](const S& g, const S& token) { return app.UpgradeServer(g, token); }));
  add("GetInvite", bind<S>("GetInvite", false, [&app](const S& g) { return app.GetInvite(g); }));
  // Calls that go straight to the engine capture e; those the App handles itself capture app.
  add("SetActiveGroup", bind<S>("SetActiveGroup", false, [&e](const S& g) { return e.SetActiveGroup(g); }));
  add("SetGroupMuted", bind<S, bool>("SetGroupMuted", false, [&e](const S& g, bool m) { return e.SetGroupMuted(g, m); }));
  add("ReorderGroups",
      bind<std::vector<S>>("ReorderGroups", false, [&e](const std::vector<S>& ids) { return e.ReorderGroups(ids); }));
  add("LeaveGroup", bind<S>("LeaveGroup", false, [&e](const S& g) { return e.LeaveGroup(g); }));
  add("UpdateGroup", bind<S, Patch>("UpdateGroup", true, [&e](const S& g, const Patch& p) { return e.UpdateGroup(g, p); }));
  // The value may be any JSON within the size limit, null included. Whether it suits the key is
  // not checked here.
  add("SetGroupSetting", bind<S, S, Json>("SetGroupSetting", true, [&e](const S& g, const S& k, const Json& v) {
        return e.SetGroupSetting(g, k, v);
      }));
  add("SetGroupLocal", bind<S, S, Json>("SetGroupLocal", false, [&e](const S& g, const S& k, const Json& v) {
        return e.SetGroupLocal(g, k, v);
      }));
  add("GetDiscord", bind<S>("GetDiscord", true, [&e](const S& g) { return engine::GetDiscord(e, g); }));
  add("SetDiscordWebhook", bind<S, S>("SetDiscordWebhook", true,
                                      [&e](const S& g, const S& url) { return engine::SetDiscordWebhook(e, g, url); }));
  add("SetDiscordEvents", bind<S, std::map<S, bool>>("SetDiscordEvents", true, [&e](const S& g, const std::map<S, bool>& m) {
        return engine::SetDiscordEvents(e, g, m);
      }));
  add("RemoveDiscord", bind<S>("RemoveDiscord", true, [&e](const S& g) { return engine::RemoveDiscord(e, g); }));
  add("TestDiscord", bind<S>("TestDiscord", true, [&e](const S& g) { return engine::TestDiscord(e, g); }));

  // Worlds.
  add("Download", bind<S, S, bool>("Download", true, [&e](const S& g, const S& s, bool f) { return e.Download(g, s, f); }));
  // The engine's fourth parameter is fixed to false, so callers of this operation can't set it.
  add("Upload", bind<S, S, bool>("Upload", true, [&e](const S& g, const S& s, bool f) { return e.Upload(g, s, f, false); }));
  add("SetAutoUpload",
      bind<S, S, bool>("SetAutoUpload", true, [&e](const S& g, const S& s, bool on) { return e.SetAutoUpload(g, s, on); }));
  add("SetCharacter",
      bind<S, S, S>("SetCharacter", true, [&e](const S& g, const S& s, const S& f) { return e.SetCharacter(g, s, f); }));
  add("SetNoFarmer", bind<S, S>("SetNoFarmer", true, [&e](const S& g, const S& s) { return e.SetNoFarmer(g, s); }));
  add("SetPlayAsHost",
      bind<S, S, bool>("SetPlayAsHost", true, [&e](const S& g, const S& s, bool on) { return e.PlayAsHost(g, s, on); }));
  add("RemoveFromGroup",
      bind<S, S>("RemoveFromGroup", true, [&e](const S& g, const S& s) { return e.RemoveFromGroup(g, s); }));
  add("LaunchFarm", bind<S, S>("LaunchFarm", true, [&app](const S& g, const S& s) { return app.LaunchFarm(g, s); }));
  // A world that isn't found is answered with null, not with an error, so the caller has to test
  // for it.
  add("GetWorld", bind<S, S>("GetWorld", false, [&e](const S& g, const S& s) {
        auto v = e.World(g, s);
        return v ? engine::toJson(*v) : Json(nullptr);
      }));
  add("LocalCharacters",
      bind<S, S>("LocalCharacters", false, [&e](const S& g, const S& s) { return e.LocalCharacters(g, s); }));
  add("LinkCharacter", bind<S, S, S>("LinkCharacter", true,
                                     [&e](const S& g, const S& s, const S& f) { return e.LinkCharacter(g, s, f); }));

  // Feed.
  add("GetFeed", bind<S, S, S>("GetFeed", true, [&app](const S& g, const S& s, const S& c) {
        return app.GetFeed(g, s, c);
      }));
  add("CreatePost", bind<S, S, S, S>("CreatePost", true, [&app](const S& g, const S& s, const S& k, const S& b) {
        return app.CreatePost(g, s, k, b);
      }));
  add("UpdatePost", bind<S, S, group::PostPatch>("UpdatePost", true,
                                                 [&app](const S& g, const S& id, const group::PostPatch& p) {
                                                   return app.UpdatePost(g, id, p);
                                                 }));
  add("DeletePost", bind<S, S>("DeletePost", true, [&app](const S& g, const S& id) { return app.DeletePost(g, id); }));
  add("MarkFeedSeen", bind<S, S>("MarkFeedSeen", true, [&app](const S& g, const S& s) { return app.MarkFeedSeen(g, s); }));

  // History and restore.
  add("GetHistory", bind<S, S>("GetHistory", true, [&e](const S& g, const S& s) { return e.History(g, s); }));
  // The version has to arrive as a JSON integer, while RestoreBackup below names its file as text.
  add("RestoreVersion", bind<S, S, int64_t, bool>("RestoreVersion", true, [&e](const S& g, const S& s, int64_t v,
                                                                                bool all) {
        return e.RestoreVersion(g, s, v, all);
      }));
  add("RestoreBackup", bind<S, S, S, bool>("RestoreBackup", true, [&e](const S& g, const S& s, const S& file,
                                                                       bool all) {
        return e.RestoreBackup(g, s, file, all);
      }));
}

// Names must match exactly, including case.
Result<Json> Service::call(const std::string& name, const Json& args) {
  auto it = ops_.find(name);
  if (it == ops_.end()) return failf("Tamsell has no operation called {}", name);
  // A Result has to hold something before the try block; this placeholder is replaced as soon as
  // run returns.
  Result<Json> r = fail("the operation failed");
  try {
    r = it->second.run(args);
  } catch (const std::exception& ex) {
    // A fault of the operation itself: told, never a crash of the service.
    logf("{} failed: {}", name, ex.what());
    // Returns directly, so this message stays plain text even for an operation marked coded.
    return failf("{} failed inside Tamsell: {}", name, ex.what());
  }
  if (!r) {
    // Wrong argument counts and kinds also come through here, so for a coded operation they pass
    // through coded() as well. The Error is built anew from one text, which is why subject has to
    // be copied over separately.
    Error e(it->second.coded ? coded(r.error()) : r.error().message);
    e.subject = r.error().subject;
    return fail(e);
  }
  return r;
}

// Returns copies in the table's own order, not in the order of the add calls.
std::vector<std::string> Service::names() const {
  std::vector<std::string> out;
  for (const auto& [name, op] : ops_) out.push_back(name);
  return out;
}

}  // namespace tamsell::shell
