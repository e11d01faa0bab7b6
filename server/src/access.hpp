// Who may do what. Identified callers act as themselves; rights come from
// the groups a user belongs to (directly or through nested groups). In
// development mode a call without identity is trusted and acts as the user
// its parameters name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records.hpp"
#include "rpc.hpp"

namespace olve::server::access {

inline constexpr std::string_view ADMIN = "admin";
inline constexpr std::string_view WORKSPACE_MANAGE = "workspace_manage";
inline constexpr std::string_view CHANNEL_MANAGE = "channel_manage";
inline constexpr std::string_view WORKSPACE_ADMIN = "workspace_admin";
inline constexpr std::string_view GROUP_MANAGE = "group_manage";

// Does the user hold `right` (for `workspace_id` when the right is scoped)?
// The admin right implies every other right.
bool user_has_right(sql::Db& db, std::int64_t user_id, std::string_view right,
                    std::optional<std::int64_t> workspace_id = std::nullopt);
// True until the first user holds the admin right: the store is being set
// up and every identified user may manage it. Once someone held the right
// the store remembers it, so deleting the last administrator does not open
// the store again (recovery then runs with --dev).
bool no_admin_yet(sql::Db& db);
// Records that the set-up phase is over once a user holds the admin right;
// called by every change that can hand the right out.
void note_admin_held(sql::Db& db);

// Trusted (development mode without identity), the admin right or the given
// right. For the admin and group_manage rights also a store in which nobody
// holds the admin right yet, so the first users can set it up.
bool may(Context& ctx, std::string_view right, std::optional<std::int64_t> workspace_id = std::nullopt);
void require(Context& ctx, std::string_view right, std::optional<std::int64_t> workspace_id, std::string_view action);

bool is_admin(Context& ctx);

// The user the call acts for. An identified caller acts as itself: a
// parameter naming another user is refused unless the caller holds the admin
// right. A trusted caller acts as the user the parameter names (which must
// exist), or as nobody in particular when it names none.
std::optional<std::int64_t> acting_user(Context& ctx, const Params& params, std::string_view param);
// Same, but someone must be named.
std::int64_t require_acting_user(Context& ctx, const Params& params, std::string_view param);

// Member of the workspace (or the admin right, or trusted): workspaces are
// the boundary of their channels, canvases, documents and users.
bool in_workspace(Context& ctx, std::int64_t workspace_id);
void require_workspace_member(Context& ctx, std::int64_t workspace_id, std::string_view action);
// Shares a workspace with the user (or the admin right, or trusted, or is the user).
bool sees_user(Context& ctx, std::int64_t user_id);

// Channel rules. Reading: private and direct channels need membership,
// public ones membership of their workspace.
bool can_read_channel(Context& ctx, const records::Channel& ch);
void require_read_channel(Context& ctx, const records::Channel& ch);
// Writing (posting, reacting, pinning, typing): members only; the admin
// right and trusted callers too.
bool can_write_channel(Context& ctx, const records::Channel& ch, std::int64_t user_id);
void require_write_channel(Context& ctx, const records::Channel& ch, std::int64_t user_id, std::string_view action);
// Owner or admin of the channel, channel_manage or workspace_admin for its workspace.
bool can_manage_channel(Context& ctx, const records::Channel& ch);
void require_manage_channel(Context& ctx, const records::Channel& ch, std::string_view action);

}  // namespace olve::server::access
