/*
 * Fills a store with a small starting data set by making the same method calls a client would, in
 * process, through call_method. Each create call returns an object whose id feeds the parameters
 * of later calls, so the order is fixed: users, then the workspace, its channel, the messages, and
 * finally the reactions and the group. The calls share one caller marked dev.
 */
#include "seed.hpp"

namespace olve::server {

namespace {

// Needs a result object holding "id" as a signed 64-bit integer; as_int64 converts nothing, so an
// id given as text is not accepted.
std::int64_t id_of(const json::value& v) { return v.as_object().at("id").as_int64(); }

}  // namespace

void seed_store(Server& server) {
  Caller trusted;
  trusted.dev = true;
  auto call = [&](std::string_view method, json::object params) {
    return call_method(server, trusted, method, std::move(params));
  };
  struct Person {
    const char* name;
    const char* alias;
    const char* email;
  };
  // Emails and aliases must differ even when case is ignored, as the store has unique NOCASE
  // indexes on both.
  const Person people[] = {{"Alice Andersen", "alice", "alice@example.com"},
                           {"Bob Brennan", "bob", "bob@example.com"},
                           {"Carol Castillo", "carol", "carol@example.com"},
                           {"Dave Dubois", "dave", "dave@example.com"}};
  std::vector<std::int64_t> users;
  for (const auto& p : people)
    users.push_back(id_of(call("user.create", {{"name", p.name}, {"alias", p.alias}, {"email", p.email}})));
  // Follows the row order of people: users[0] is Alice, so reordering rows changes who owns and
  // says what.
  std::int64_t alice = users[0], bob = users[1], carol = users[2], dave = users[3];

  std::int64_t ws = id_of(call("workspace.create", {{"name", "Olve Team"},
                                                     {"description", "The team's shared workspace"},
                                                     {"created_by", alice}}));
  // The member list names the other three; Alice is passed only as created_by.
  std::int64_t general = id_of(call("channel.create", {{"workspace_id", ws},
                                                       {"name", "general"},
                                                       {"description", "General discussion"},
                                                       {"created_by", alice},
                                                       {"members", json::array{bob, carol, dave}}}));
  auto say = [&](std::int64_t who, std::string_view text, std::optional<std::int64_t> thread = std::nullopt) {
    json::object p{{"channel_id", general}, {"user_id", who}, {"content", text}};
    // A message outside a thread carries no thread_id key at all, rather than a null one.
    if (thread) p["thread_id"] = *thread;
    return id_of(call("message.send", std::move(p)));
  };
  std::int64_t welcome = say(alice, "Welcome to **#general**, everyone! This is where the whole team talks.");
  say(bob, "Thanks Alice, glad to be here.");
  std::int64_t question = say(carol, "@alice could you share the roadmap when you get a chance?");
  say(alice, "Sure, I will put it in a canvas this afternoon.", question);
  say(dave, "A short checklist for the week:\n\n- [x] set up the workspace\n- [ ] invite the rest of the team");
  call("message.toggle_react", {{"message_id", welcome}, {"user_id", bob}, {"emoji", "👍"}});
  call("message.toggle_react", {{"message_id", welcome}, {"user_id", carol}, {"emoji", "🎉"}});

  std::int64_t admins = id_of(call("group.create", {{"name", "Administrators"},
                                                     {"description", "Full administrative access"}}));
  // member_type is needed because user and group ids come from separate tables and can be the same
  // number.
  call("group.member.add", {{"group_id", admins}, {"member_id", alice}, {"member_type", "user"}});
  call("group.rights.set", {{"group_id", admins}, {"rights", json::array{json::object{{"right", "admin"}}}}});
}

}  // namespace olve::server
