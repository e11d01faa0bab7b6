/*
 * Decides permissions from the membership and group tables as they stand at the time of the call,
 * with no cache in between. The bool checks let a trusted caller through first, then look for a
 * narrow ground such as a membership, and mostly fall back to user_has_right, which walks the
 * user's groups. The require_ functions turn a refusal into a text naming the user and the missing
 * condition. The set-up phase rests on a stored fact plus a live search for an administrator.
 */
#include "access.hpp"

namespace olve::server::access {

bool user_has_right(sql::Db& db, std::int64_t user_id, std::string_view right, std::optional<std::int64_t> workspace_id) {
  // The recursive part climbs from the user's own groups to the groups containing them; UNION
  // drops ids already found, so groups nested in a circle still end the walk. An 'admin' row
  // matches without any workspace test. Another right matches if its group lists no workspaces for
  // it, or lists ?3: with 4 and 7 listed, that group grants it for 7 but not for 5.
  auto st = db.prepare(
      "WITH RECURSIVE g(id) AS ("
      "  SELECT group_id FROM group_members WHERE member_type = 'user' AND member_id = ?1"
      "  UNION SELECT gm.group_id FROM group_members gm JOIN g ON gm.member_type = 'group' AND gm.member_id = g.id)"
      "SELECT 1 FROM group_rights r JOIN g ON r.group_id = g.id "
      "WHERE r.right_name = 'admin' OR (r.right_name = ?2 AND ("
      "  NOT EXISTS (SELECT 1 FROM group_right_workspaces w WHERE w.group_id = r.group_id AND w.right_name = r.right_name)"
      "  OR EXISTS (SELECT 1 FROM group_right_workspaces w WHERE w.group_id = r.group_id AND w.right_name = r.right_name"
      "             AND w.workspace_id = ?3))) LIMIT 1");
  st.bind(1, user_id);
  st.bind(2, right);
  // With no workspace given, -1 is compared with the listed ids: a right limited to workspaces 4
  // and 7 fails, an unlimited one still holds.
  st.bind(3, workspace_id.value_or(-1));
  return st.step();
}

namespace {

// Searches in the opposite direction to user_has_right: from the groups holding the admin right
// down through nested groups to a user. Users with deleted_at set do not count, so a group left
// with only those yields false.
bool live_admin_exists(sql::Db& db) {
  auto st = db.prepare(
      "WITH RECURSIVE g(id) AS ("
      "  SELECT group_id FROM group_rights WHERE right_name = 'admin'"
      "  UNION SELECT gm.member_id FROM group_members gm JOIN g ON gm.group_id = g.id AND gm.member_type = 'group')"
      "SELECT 1 FROM group_members gm JOIN g ON gm.group_id = g.id "
      "JOIN users u ON u.id = gm.member_id AND u.deleted_at IS NULL WHERE gm.member_type = 'user' LIMIT 1");
  return st.step();
}

}  // namespace

// Call it after the membership or right has been written, because it reads the tables to decide.
// Without a live administrator it changes nothing, so calling it after an unrelated change does no
// harm.
void note_admin_held(sql::Db& db) {
  if (!live_admin_exists(db)) return;
  // Part of the call's transaction: a call that fails leaves the store as it was.
  db.prepare("INSERT INTO store_facts (name, value) VALUES ('admin_held', strftime('%Y-%m-%dT%H:%M:%S', 'now')) "
             "ON CONFLICT DO NOTHING")
      .run();
}

bool no_admin_yet(sql::Db& db) {
  auto held = db.prepare("SELECT 1 FROM store_facts WHERE name = 'admin_held'");
  // The stored fact settles the answer even when no administrator is left; the live search covers
  // a store where the fact has not been written.
  if (held.step()) return false;
  return !live_admin_exists(db);
}

bool in_workspace(Context& ctx, std::int64_t workspace_id) {
  if (ctx.caller.trusted()) return true;
  if (!ctx.caller.user_id) return false;
  auto st = ctx.db.prepare("SELECT 1 FROM workspace_members WHERE workspace_id = ? AND user_id = ?");
  st.bind_all(workspace_id, *ctx.caller.user_id);
  if (st.step()) return true;
  return user_has_right(ctx.db, *ctx.caller.user_id, ADMIN);
}

void require_workspace_member(Context& ctx, std::int64_t workspace_id, std::string_view action) {
  if (!in_workspace(ctx, workspace_id))
    forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not " + std::string(action) +
              ": it is not a member of workspace " + std::to_string(workspace_id));
}

bool sees_user(Context& ctx, std::int64_t user_id) {
  if (ctx.caller.trusted()) return true;
  if (!ctx.caller.user_id) return false;
  if (*ctx.caller.user_id == user_id) return true;
  // The second SELECT yields a row when the target belongs to no workspace at all, which makes
  // such a user visible to each identified caller. Otherwise one shared workspace is enough, and
  // the admin right is the last resort.
  auto st = ctx.db.prepare(
      "SELECT 1 FROM workspace_members a JOIN workspace_members b ON a.workspace_id = b.workspace_id "
      "WHERE a.user_id = ?1 AND b.user_id = ?2 "
      "UNION ALL SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM workspace_members WHERE user_id = ?2) LIMIT 1");
  st.bind_all(*ctx.caller.user_id, user_id);
  if (st.step()) return true;
  return user_has_right(ctx.db, *ctx.caller.user_id, ADMIN);
}

bool is_admin(Context& ctx) {
  if (ctx.caller.trusted()) return true;
  if (!ctx.caller.user_id) return false;
  return user_has_right(ctx.db, *ctx.caller.user_id, ADMIN);
}

bool may(Context& ctx, std::string_view right, std::optional<std::int64_t> workspace_id) {
  if (ctx.caller.trusted()) return true;
  if (!ctx.caller.user_id) return false;
  if (user_has_right(ctx.db, *ctx.caller.user_id, right, workspace_id)) return true;
  // Until someone holds the admin right, users and groups can be set up by anyone identified.
  return (right == ADMIN || right == GROUP_MANAGE) && no_admin_yet(ctx.db);
}

void require(Context& ctx, std::string_view right, std::optional<std::int64_t> workspace_id, std::string_view action) {
  if (may(ctx, right, workspace_id)) return;
  std::string text = "user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not " + std::string(action) +
                     ": it needs the '" + std::string(right) + "' right";
  if (workspace_id) text += " for workspace " + std::to_string(*workspace_id);
  forbidden(std::move(text));
}

std::optional<std::int64_t> acting_user(Context& ctx, const Params& params, std::string_view param) {
  auto named = params.opt_id(param);
  if (ctx.caller.user_id) {
    std::int64_t self = *ctx.caller.user_id;
    // Naming oneself equals naming nobody: both return the caller's id without a lookup. For
    // another user the admin test comes before require_user, so a caller without the right gets
    // the same refusal whether or not that id exists.
    if (named && *named != self) {
      if (!user_has_right(ctx.db, self, ADMIN))
        forbidden("user " + std::to_string(self) + " cannot act as user " + std::to_string(*named));
      records::require_user(ctx.db, *named);
      return named;
    }
    return self;
  }
  if (named) records::require_user(ctx.db, *named);
  return named;
}

std::int64_t require_acting_user(Context& ctx, const Params& params, std::string_view param) {
  auto who = acting_user(ctx, params, param);
  if (!who) invalid("missing parameter '" + std::string(param) + "'");
  return *who;
}

bool can_read_channel(Context& ctx, const records::Channel& ch) {
  if (ctx.caller.trusted()) return true;
  if (!ch.is_private && !ch.is_dm()) return in_workspace(ctx, ch.workspace_id);
  if (!ctx.caller.user_id) return false;
  if (records::member_role(ctx.db, ch.id, *ctx.caller.user_id)) return true;
  return user_has_right(ctx.db, *ctx.caller.user_id, ADMIN);
}

void require_read_channel(Context& ctx, const records::Channel& ch) {
  if (!can_read_channel(ctx, ch) && !ch.is_private && !ch.is_dm())
    forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not read channel " +
              std::to_string(ch.id) + ": it is not a member of workspace " + std::to_string(ch.workspace_id));
  if (!can_read_channel(ctx, ch))
    forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " is not a member of private channel " +
              std::to_string(ch.id));
}

bool can_write_channel(Context& ctx, const records::Channel& ch, std::int64_t user_id) {
  if (ctx.caller.trusted()) return true;
  // Membership is tested for user_id but the admin right for the caller, so an administrator
  // acting as user 9 may write in a channel where user 9 has no member role.
  if (records::member_role(ctx.db, ch.id, user_id)) return true;
  return ctx.caller.user_id && user_has_right(ctx.db, *ctx.caller.user_id, ADMIN);
}

void require_write_channel(Context& ctx, const records::Channel& ch, std::int64_t user_id, std::string_view action) {
  if (!can_write_channel(ctx, ch, user_id))
    forbidden("user " + std::to_string(user_id) + " may not " + std::string(action) + " in " +
              (ch.is_private || ch.is_dm() ? "private channel " : "channel ") + std::to_string(ch.id) +
              ": it is not a member" + (ch.is_private || ch.is_dm() ? "" : " (join the channel first)"));
}

bool can_manage_channel(Context& ctx, const records::Channel& ch) {
  if (ctx.caller.trusted()) return true;
  if (!ctx.caller.user_id) return false;
  std::int64_t self = *ctx.caller.user_id;
  if (auto role = records::member_role(ctx.db, ch.id, self); role && (*role == "owner" || *role == "admin")) return true;
  // The creator may manage the channel even without a member row or with a lesser role.
  if (ch.created_by && *ch.created_by == self) return true;
  // Both rights are checked against the channel's own workspace, so a grant limited to another
  // workspace does not help.
  return user_has_right(ctx.db, self, CHANNEL_MANAGE, ch.workspace_id) ||
         user_has_right(ctx.db, self, WORKSPACE_ADMIN, ch.workspace_id);
}

void require_manage_channel(Context& ctx, const records::Channel& ch, std::string_view action) {
  if (!can_manage_channel(ctx, ch))
    forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not " + std::string(action) +
              " channel " + std::to_string(ch.id) +
              ": it needs to own the channel or hold 'channel_manage' for workspace " +
              std::to_string(ch.workspace_id));
}

}  // namespace olve::server::access
