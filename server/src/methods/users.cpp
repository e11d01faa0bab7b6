// Users and identity: user.*, the user directory of the chat client
// (cordyl.users.*), and presence.
#include <cctype>

#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Has to stay in step with mention_at in messages: the characters allowed here are the ones that
// function treats as continuing a name. The parameter is unsigned, so bytes of UTF-8 characters
// compare as large values and are refused.
bool alias_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Empty text clears the field (null); anything else must be a valid e-mail.
std::optional<std::string> checked_email(const std::string& raw) {
  std::string e = r::trimmed(raw);
  if (e.empty()) return std::nullopt;
  // Requires exactly one '@' with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
  // fail. The test for npos stands before the arithmetic on the position.
  auto at = e.find('@');
  bool ok = e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
            e.find('@', at + 1) == std::string::npos;
  // Refuses blanks and control characters inside the address; the ones around it were trimmed
  // before. UTF-8 bytes above 0x7F pass.
  for (unsigned char c : e)
    if (c <= 0x20 || c == 0x7F) ok = false;
  if (!ok) invalid("email '" + e + "' is not an e-mail address");
  return e;
}

// Blank text gives an empty optional, which callers store as null. "bob.smith" passes, ".bob" and
// "-bob" do not, and an '@' is refused, so an alias cannot look like an e-mail address.
std::optional<std::string> checked_alias(const std::string& raw) {
  std::string a = r::trimmed(raw);
  if (a.empty()) return std::nullopt;
  // a[0] exists because the empty case has already returned.
  bool ok = a.size() <= 64 && alias_char(static_cast<unsigned char>(a[0])) && a[0] != '.' && a[0] != '-';
  for (unsigned char c : a)
    if (!alias_char(c)) ok = false;
  if (!ok) invalid("alias '" + a + "' may hold only letters, digits, '.', '_' and '-' (at most 64, starting with a letter or digit)");
  return a;
}

// Must run before the write it protects. Case is ignored, so "Bob" clashes with "bob", and deleted
// users do not count. except is the user being changed, whose own value is no clash; new users
// pass -1.
void ensure_unique(sql::Db& db, const char* column, const std::optional<std::string>& value, std::int64_t except) {
  if (!value) return;
  // A column name cannot be bound as a parameter, so it is joined into the text. Callers must pass
  // a fixed name, as they do with "email" and "alias"; the value itself is bound.
  std::string sql = std::string("SELECT id FROM users WHERE deleted_at IS NULL AND ") + column +
                    " = ? COLLATE NOCASE AND id != ?";
  auto st = db.prepare(sql);
  st.bind_all(*value, except);
  if (st.step())
    invalid(std::string("a user with ") + (std::string_view(column) == "email" ? "e-mail" : "alias") + " '" + *value +
            "' already exists (user " + std::to_string(st.i64(0)) + ")");
}

// An absent and a blank text both give an empty optional. user_update therefore tests p.has first,
// so that leaving the field out does not clear it.
std::optional<std::string> checked_status_text(const Params& p) {
  auto t = p.opt_str("status_text");
  if (!t) return std::nullopt;
  std::string v = r::trimmed(*t);
  if (v.empty()) return std::nullopt;
  // Called for its check alone; the trimmed text is what gets returned.
  r::clean_name("status_text", v, 140);
  return v;
}

// Serves as the published event and as the snapshot that user_update compares before and after its
// changes, so a field added here also decides when presence is announced.
json::object presence_event(sql::Db& db, std::int64_t user_id) {
  auto st = db.prepare("SELECT status, last_seen, status_text FROM users WHERE id = ?");
  st.bind(1, user_id);
  // The result of step is not tested, so the user must exist; user_update and mark_connection make
  // sure of that with require_user.
  st.step();
  json::object e{{"type", "presence.update"}, {"user_id", user_id}, {"status", st.text(0)}};
  // last_seen is always present, null when unknown, whereas status_text is left out when there is
  // none.
  e["last_seen"] = st.is_null(1) ? json::value(nullptr) : json::value(st.text(1));
  if (!st.is_null(2)) e["status_text"] = st.text(2);
  return e;
}

// Reads the current row, so it has to be called after the update it announces.
void publish_presence(Context& ctx, std::int64_t user_id) {
  ctx.publish(r::workspace_peers(ctx.db, user_id), presence_event(ctx.db, user_id));
}

// Shared by user_create and claim_federated. It checks uniqueness only; the form of name, e-mail
// and alias must have been checked by the caller.
std::int64_t insert_user(sql::Db& db, const std::string& name, const std::optional<std::string>& email,
                         const std::optional<std::string>& alias, std::string_view status,
                         const std::optional<std::string>& status_text) {
  ensure_unique(db, "email", email, -1);
  ensure_unique(db, "alias", alias, -1);
  auto st = db.prepare(
      "INSERT INTO users (name, email, alias, status, status_text, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  st.bind_all(name, email, alias, status, status_text, store::now_text());
  st.run();
  return db.last_insert_id();
}

// Also answers callers that match no user. In that case user is null while identity still shows
// the name received, which lets a client tell an unknown name from no name at all.
json::object user_me(Context& ctx, const Params&) {
  json::object out{{"authenticated", ctx.caller.identified()},
                   {"dev_mode", ctx.caller.dev},
                   {"identity", ctx.caller.identity ? json::value(*ctx.caller.identity) : json::value(nullptr)}};
  out["user"] = ctx.caller.user_id ? json::value(r::user(ctx.db, *ctx.caller.user_id)) : json::value(nullptr);
  return out;
}

// Has two modes: the members of one workspace, for which the caller must pass the membership
// check, or the users visible to the caller across workspaces.
json::array user_list(Context& ctx, const Params& p) {
  json::array out;
  if (auto ws = p.opt_id("workspace_id")) {
    r::require_workspace(ctx.db, *ws);
    access::require_workspace_member(ctx, *ws, "list the users of workspace " + std::to_string(*ws));
    auto st = ctx.db.prepare(std::string("SELECT ") + r::USER_COLUMNS +
                             " FROM users u JOIN workspace_members wm ON wm.user_id = u.id AND wm.workspace_id = ? "
                             "WHERE u.deleted_at IS NULL ORDER BY u.id");
    st.bind(1, *ws);
    while (st.step()) out.emplace_back(r::user_row(st));
  } else {
    // Everyone for the admin right; else the users the caller shares a
    // workspace with, and those in no workspace yet (so they can be brought in).
    bool all = ctx.caller.trusted() || access::is_admin(ctx);
    // A user is listed when the caller sees all, is that user, or shares a workspace, or when the
    // user has no workspace. The value -1 takes the place of a missing caller id.
    auto st = ctx.db.prepare(std::string("SELECT ") + r::USER_COLUMNS +
                             " FROM users u WHERE u.deleted_at IS NULL AND (?1 OR u.id = ?2 OR EXISTS (SELECT 1 FROM "
                             "workspace_members a JOIN workspace_members b ON a.workspace_id = b.workspace_id "
                             "WHERE a.user_id = ?2 AND b.user_id = u.id) OR NOT EXISTS (SELECT 1 FROM "
                             "workspace_members w WHERE w.user_id = u.id)) ORDER BY u.id");
    st.bind_all(all, ctx.caller.user_id.value_or(-1));
    while (st.step()) out.emplace_back(r::user_row(st));
  }
  return out;
}

// Two kinds of callers get through: an identity that has no user yet and registers itself, and
// holders of the admin right. The fields are checked first because the self-registration rule
// compares their cleaned values.
json::object user_create(Context& ctx, const Params& p) {
  std::string name = r::clean_name("name", p.str("name"));
  auto email = checked_email(p.str("email"));
  auto alias = checked_alias(p.str("alias"));
  if (!ctx.caller.identified() && !ctx.caller.trusted()) {
    // An identity the store does not know yet may register itself: the new
    // user's alias or e-mail must be that identity.
    const auto& identity = ctx.caller.identity;
    if (!identity || identity->empty())
      fail(code::UNAUTHENTICATED, "method 'user.create' needs an identity: the request carries no X-Olve-User header");
    // Compares with ASCII case ignored. The length test comes first, so indexing the identity
    // stays in bounds. For the identity "Bob", the alias "bob" without an e-mail is accepted; the
    // same alias together with an e-mail is refused.
    auto same = [&](const std::optional<std::string>& v) {
      if (!v || v->size() != identity->size()) return false;
      for (std::size_t i = 0; i < v->size(); ++i)
        if (std::tolower(static_cast<unsigned char>((*v)[i])) != std::tolower(static_cast<unsigned char>((*identity)[i])))
          return false;
      return true;
    };
    // Only the identity the front proxy vouched for is bound; a second alias
    // or e-mail chosen here would let the caller take over whoever signs in
    // with it later.
    if (!(same(alias) && !email) && !(same(email) && !alias))
      forbidden("unknown user '" + *identity + "' may only register itself: give it that alias or e-mail and no "
                "other (further identities need the 'admin' right)");
  } else {
    // A caller that already has a user cannot create a second one without the admin right.
    access::require(ctx, access::ADMIN, std::nullopt, "create users");
  }
  // checked_status_text is evaluated as an argument, so a bad text is refused before the insert
  // runs.
  std::int64_t id = insert_user(ctx.db, name, email, alias, p.opt_str("status").value_or("offline"),
                                checked_status_text(p));
  return r::user(ctx.db, id);
}

// Each field is changed only if it was sent: leaving alias out keeps it, sending it empty clears
// it. The rights are settled before the first write.
json::object user_update(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  r::require_user(ctx.db, id);
  if (!(ctx.caller.user_id && *ctx.caller.user_id == id)) access::require(ctx, access::ADMIN, std::nullopt, "edit other users");
  {
    // Identities are bound by the front proxy's authentication or an
    // administrator: a user who picks an alias or e-mail nobody holds yet
    // would receive the sign-ins of whoever owns it.
    auto st = ctx.db.prepare("SELECT email, alias FROM users WHERE id = ?");
    st.bind(1, id);
    st.step();
    // Identities match with ASCII case ignored, so a change of case binds nothing new.
    auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
      if (a.has_value() != b.has_value()) return false;
      if (!a) return true;
      if (a->size() != b->size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i)
        if (std::tolower(static_cast<unsigned char>((*a)[i])) != std::tolower(static_cast<unsigned char>((*b)[i])))
          return false;
      return true;
    };
    // Clearing one's own alias or e-mail binds nothing and stays open.
    auto binds = [&](const std::optional<std::string>& wanted, const std::optional<std::string>& held) {
      return wanted && !same(wanted, held);
    };
    // Worked out before any update, so a refused alias does not leave a changed name behind. With
    // "bob" held, "Bob" and empty text need no extra right, while "rob" does.
    bool rebinds = (p.has("email") && binds(checked_email(p.str("email")), st.opt_text(0))) ||
                   (p.has("alias") && binds(checked_alias(p.str("alias")), st.opt_text(1)));
    if (rebinds)
      access::require(ctx, access::ADMIN, std::nullopt,
                      "change the alias or e-mail of user " + std::to_string(id) +
                          " (identities are bound by the front proxy)");
  }
  // Taken before the updates, as the comparison at the end needs the old state.
  auto before = presence_event(ctx.db, id);
  std::string now = store::now_text();
  if (p.has("name")) {
    auto st = ctx.db.prepare("UPDATE users SET name = ?, updated_at = ? WHERE id = ?");
    st.bind_all(r::clean_name("name", p.str("name")), now, id).run();
  }
  if (p.has("email")) {
    auto email = checked_email(p.str("email"));
    // Passing the user's own id lets a user keep an address or change only its case without
    // clashing with their own row.
    ensure_unique(ctx.db, "email", email, id);
    ctx.db.prepare("UPDATE users SET email = ?, updated_at = ? WHERE id = ?").bind_all(email, now, id).run();
  }
  if (p.has("alias")) {
    auto alias = checked_alias(p.str("alias"));
    ensure_unique(ctx.db, "alias", alias, id);
    ctx.db.prepare("UPDATE users SET alias = ?, updated_at = ? WHERE id = ?").bind_all(alias, now, id).run();
  }
  // The value is stored as sent; which words are allowed is set by the status enumeration in the
  // method's schema.
  if (p.has("status"))
    ctx.db.prepare("UPDATE users SET status = ?, updated_at = ? WHERE id = ?").bind_all(p.str("status"), now, id).run();
  if (p.has("status_text"))
    ctx.db.prepare("UPDATE users SET status_text = ?, updated_at = ? WHERE id = ?")
        .bind_all(checked_status_text(p), now, id)
        .run();
  // Compares whole events, so a new status or status text is announced, while a new name, alias or
  // e-mail alone is not. Setting a status to the value it already has stays silent too.
  if (presence_event(ctx.db, id) != before) publish_presence(ctx, id);
  return r::user(ctx.db, id);
}

// The row stays, marked as deleted, so that messages by this user still refer to an existing user.
// Memberships, cursors, mentions and reactions are removed.
json::object user_delete(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  r::require_user(ctx.db, id);
  access::require(ctx, access::ADMIN, std::nullopt, "delete users");
  // Channels the user leaves: the remaining members hear of it.
  auto st = ctx.db.prepare("SELECT channel_id FROM channel_members WHERE user_id = ?");
  st.bind(1, id);
  // The list must be collected before the memberships are deleted below; afterwards the query
  // would find no channel to notify.
  std::vector<std::int64_t> channels;
  while (st.step()) channels.push_back(st.i64(0));
  std::string now = store::now_text();
  // Clearing e-mail and alias releases them, so another user can take them over. The offline
  // status keeps the row from looking connected.
  ctx.db.prepare(
          "UPDATE users SET deleted_at = ?, email = NULL, alias = NULL, status = 'offline', updated_at = ? WHERE id = ?")
      .bind_all(now, now, id)
      .run();
  ctx.db.prepare("DELETE FROM channel_members WHERE user_id = ?").bind_all(id).run();
  ctx.db.prepare("DELETE FROM workspace_members WHERE user_id = ?").bind_all(id).run();
  // The type is part of the condition because member_id alone does not say what kind of member it
  // is, and another kind could have the same number.
  ctx.db.prepare("DELETE FROM group_members WHERE member_type = 'user' AND member_id = ?").bind_all(id).run();
  ctx.db.prepare("DELETE FROM read_cursors WHERE user_id = ?").bind_all(id).run();
  ctx.db.prepare("DELETE FROM mentions WHERE user_id = ?").bind_all(id).run();
  ctx.db.prepare("DELETE FROM reactions WHERE user_id = ?").bind_all(id).run();
  // Runs after the deletes, so channel_members returns only those who remain and the deleted user
  // is not among the recipients.
  for (auto ch : channels)
    ctx.publish(r::channel_members(ctx.db, ch),
                json::object{{"type", "channel.member_left"}, {"channel_id", ch}, {"user_id", id}});
  return json::object{{"deleted", true}, {"id", id}};
}

// A match on either alias or e-mail is enough, with case ignored. The tests for null keep a
// directory entry that lacks one of the two from being compared by it.
bool known_locally(sql::Db& db, const DirectoryUser& d) {
  auto st = db.prepare(
      "SELECT 1 FROM users WHERE deleted_at IS NULL AND ((?1 IS NOT NULL AND alias = ?1 COLLATE NOCASE) "
      "OR (?2 IS NOT NULL AND email = ?2 COLLATE NOCASE)) LIMIT 1");
  st.bind_all(d.alias, d.email);
  return st.step();
}

// Local users, then the directory users who have no local record yet.
json::object users_available(Context& ctx, const Params& p) {
  json::array users = user_list(ctx, p);
  for (auto& u : users) u.as_object()["local"] = true;
  for (const auto& d : ctx.server.directory) {
    // This looks at all local users, not only those in the list above. A directory user whose
    // local record the caller may not see is therefore missing from both parts.
    if (known_locally(ctx.db, d)) continue;
    // The null id tells the client that there is nobody to address yet:
    // cordyl.users.claim_federated must create the local user first.
    users.emplace_back(json::object{{"id", nullptr},
                                    {"name", d.name},
                                    {"email", d.email ? json::value(*d.email) : json::value(nullptr)},
                                    {"alias", d.alias ? json::value(*d.alias) : json::value(nullptr)},
                                    {"status", "offline"},
                                    {"local", false}});
  }
  return json::object{{"users", std::move(users)}};
}

// Tries three sources in order: an existing local user, then the directory, then creation by an
// admin. Claiming the same name again finds the user from the first time and answers created
// false.
json::object claim_federated(Context& ctx, const Params& p) {
  std::string username = r::trimmed(p.str("username"));
  if (username.empty()) invalid("username must not be empty");
  // If one user matches by alias and another by e-mail, the alias wins; among equals the lowest id
  // is taken, so repeated claims give the same user.
  auto st = ctx.db.prepare(
      "SELECT id FROM users WHERE deleted_at IS NULL AND (alias = ?1 COLLATE NOCASE OR email = ?1 COLLATE NOCASE) "
      "ORDER BY (alias = ?1 COLLATE NOCASE) DESC, id LIMIT 1");
  st.bind(1, username);
  bool created = false;
  std::int64_t id;
  if (st.step()) {
    id = st.i64(0);
  } else if (const DirectoryUser* d = find_directory_user(ctx.server.directory, username)) {
    // A directory user becomes local on first use, with the directory's name.
    id = insert_user(ctx.db, r::clean_name("name", d->name), d->email ? checked_email(*d->email) : std::nullopt,
                     d->alias ? checked_alias(*d->alias) : std::nullopt, "offline", std::nullopt);
    created = true;
  } else {
    // Without a directory behind it, a claim that creates a user is user management.
    access::require(ctx, access::ADMIN, std::nullopt, "create user '" + username + "'");
    std::optional<std::string> email, alias;
    // The '@' decides which field the name fills, which fits the checks: an e-mail must contain
    // one, an alias may not.
    if (username.find('@') != std::string::npos)
      email = checked_email(username);
    else
      alias = checked_alias(username);
    // For an e-mail the display name is the part before the '@', so "ann@host" becomes "ann"; an
    // alias is used whole.
    std::string name = r::clean_name("username", email ? username.substr(0, username.find('@')) : username);
    id = insert_user(ctx.db, name, email, alias, "offline", std::nullopt);
    created = true;
  }
  json::object out = r::user(ctx.db, id);
  out["local"] = true;
  out["created"] = created;
  return out;
}

// Users may report their own presence, and admins that of others. The changes made here depend on
// the status held before.
json::object mark_connection(Context& ctx, const Params& p) {
  std::int64_t user_id = p.id("user_id");
  r::require_user(ctx.db, user_id);
  auto acting = access::acting_user(ctx, p, "caller_id");
  if (acting && *acting != user_id && !access::is_admin(ctx))
    forbidden("user " + std::to_string(*acting) + " cannot report the presence of user " + std::to_string(user_id));
  std::string now = store::now_text();
  // Going online replaces only "offline", so a user who chose "away" or "dnd" keeps it. Closing
  // always sets "offline" and last_seen, so a "dnd" user who disconnects and returns comes back as
  // "online".
  if (p.flag("online"))
    ctx.db.prepare("UPDATE users SET status = 'online' WHERE id = ? AND status = 'offline'").bind_all(user_id).run();
  else
    ctx.db.prepare("UPDATE users SET status = 'offline', last_seen = ? WHERE id = ?").bind_all(now, user_id).run();
  // Published even when the update changed no row, for example when a user set to "away" connects.
  publish_presence(ctx, user_id);
  auto u = r::user(ctx.db, user_id);
  return json::object{{"user_id", user_id}, {"status", u["status"]}, {"last_seen", u["last_seen"]}};
}

}  // namespace

void register_user_methods(MethodTable& t) {
  // One list for user.create, user.update and the result of presence.mark_connection. The SQL in
  // mark_connection and user_delete spells out "online" and "offline", so those words must stay
  // the same in both places.
  auto status = s::enumeration({"offline", "online", "away", "dnd"}, "presence status");
  t.add({"user.me", "The caller's identity: whether the X-Olve-User header names a user, and that user.", {},
         "authentication state",
         s::object({{"authenticated", s::boolean()},
                    {"user", s::nullable(r::user_schema())},
                    {"identity", s::nullable(s::string("the X-Olve-User value received"))},
                    {"dev_mode", s::boolean()}}),
         [](Context& c, const Params& p) -> json::value { return user_me(c, p); }, Access::open});
  t.add({"user.list", "Users the caller shares a workspace with and those in no workspace yet (all for the admin "
         "right), or the users of one of the caller's workspaces.",
         {optional("workspace_id", s::id("only members of this workspace"))}, "users",
         r::array_of(r::user_schema()), [](Context& c, const Params& p) -> json::value { return user_list(c, p); }});
  t.add({"user.get", "One user.", {required("id", s::id())}, "the user", r::user_schema(),
         [](Context& c, const Params& p) -> json::value {
           auto u = r::user(c.db, p.id("id"));
           // The visibility test stands between loading the user and returning it, so a user
           // outside the caller's view ends in an error and none of the fields are sent.
           if (!access::sees_user(c, p.id("id")))
             forbidden("user " + std::to_string(c.caller.user_id.value_or(0)) + " may not see user " +
                       std::to_string(p.id("id")) + ": they share no workspace");
           return u;
         }});
  // Registered as open because an identity without a user has to reach the handler; user_create
  // then does its own check of who may create what.
  t.add({"user.create",
         "Creates a user (admin right). An X-Olve-User identity that names no user yet may create its own user, "
         "whose alias or e-mail is that identity and which has no other.",
         {required("name", s::string("display name", 80)), optional("email", s::string("unique e-mail address")),
          optional("alias", s::string("unique login alias")), optional("status", status),
          optional("status_text", s::string("free status text", 140))},
         "the new user", r::user_schema(), [](Context& c, const Params& p) -> json::value { return user_create(c, p); },
         Access::open});
  t.add({"user.update",
         "Changes a user's fields (the user itself, or the admin right; a new alias or e-mail needs the admin right "
         "also for oneself). Empty e-mail, alias or status text clears it. A change of status publishes "
         "presence.update.",
         {required("id", s::id()), optional("name", s::string("display name", 80)), optional("email", s::string()),
          optional("status", status), optional("status_text", s::string()), optional("alias", s::string())},
         "the updated user", r::user_schema(),
         [](Context& c, const Params& p) -> json::value { return user_update(c, p); }});
  t.add({"user.delete", "Deletes a user (admin right): memberships end, messages stay.", {required("id", s::id())},
         "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return user_delete(c, p); }});
  auto directory_user = s::object({{"id", s::null_type()},
                                   {"name", s::string()},
                                   {"email", s::nullable(s::string())},
                                   {"alias", s::nullable(s::string())},
                                   {"local", s::boolean("false: no local record yet; claim it first")}},
                                  "a directory user without a local record");
  // A separate copy of the user schema, so adding "local" below does not change what the other
  // methods declare.
  auto local_user = r::user_schema();
  local_user["properties"].as_object()["local"] = s::boolean("true");
  // Declares no parameters, so user_list takes its branch without a workspace and applies the
  // caller's general view.
  t.add({"cordyl.users.available",
         "Users a chat member can start a conversation with: the local users (\"local\": true), then the users of "
         "the front proxy's directory who have no local record yet (\"local\": false, no id).",
         {}, "users",
         s::object({{"users", s::array(s::one_of({local_user, directory_user}))}}),
         [](Context& c, const Params& p) -> json::value { return users_available(c, p); }});
  t.add({"cordyl.users.claim_federated",
         "The local user for a directory user name (alias or e-mail). A user of the front proxy's directory gets "
         "its local user on first claim; creating any other user needs the admin right.",
         {required("username", s::string("alias or e-mail", 254))}, "the local user with \"created\"",
         r::user_schema(), [](Context& c, const Params& p) -> json::value { return claim_federated(c, p); }});
  t.add({"presence.mark_connection",
         "Reports that a user's first connection opened (online) or the last one closed; publishes presence.update "
         "to everyone sharing a workspace with the user.",
         {optional("caller_id", s::id("the reporting user; defaults to the caller")),
          required("user_id", s::id()), required("online", s::boolean())},
         "the user's presence",
         s::object({{"user_id", s::id()}, {"status", status}, {"last_seen", s::nullable(s::string())}}),
         [](Context& c, const Params& p) -> json::value { return mark_connection(c, p); }, Access::identified,
         true});
}

}  // namespace olve::server
