// Attachments: attachment.* and the download route of rpc.sock.
#include "access.hpp"
#include "attachment_http.hpp"
#include "codec.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Tests explicit ASCII ranges, independent of the locale. The slash is not in the set, which is
// how checked_media_type refuses a second one.
bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$&^_.+-").find(static_cast<char>(c)) != std::string_view::npos;
}

// "type/subtype", optionally followed by parameters; printable ASCII only,
// since it goes out as a header value. The type and subtype are lower-cased.
std::string checked_media_type(const std::string& raw) {
  std::string t = r::trimmed(raw);
  // A blank type is not an error: it becomes the general type for raw bytes.
  if (t.empty()) return "application/octet-stream";
  auto slash = t.find('/');
  auto semi = t.find(';');
  // The essence is the part before the parameters; with no semicolon, substr takes the whole text.
  // In "text/plain; charset=utf-8" the slash is at 4 and the essence is 10 long.
  std::string_view essence = std::string_view(t).substr(0, semi);
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  // The slash was searched in the whole text, so it must also lie inside the essence with
  // something after it. "text/" fails as 5 < 5 is false, and "text;a/b" fails because its slash at
  // 6 is past the 4 characters of the essence.
  bool ok = t.size() <= 255 && slash != std::string::npos && slash > 0 && slash + 1 < essence.size();
  for (std::size_t i = 0; ok && i < essence.size(); ++i)
    if (i != slash && !token_char(static_cast<unsigned char>(essence[i]))) ok = false;
  // Parameters are covered too: a line break in them would otherwise end the header line when the
  // type is sent on download.
  for (unsigned char c : t)
    if (c < 0x20 || c > 0x7E) ok = false;
  if (!ok) invalid("mime_type '" + t + "' is not a media type such as text/plain");
  // The essence is a prefix view of t, so the same index serves both, and changing characters in
  // place keeps the view valid. Parameters keep their case. attachment_download relies on this
  // step, since its test for "image/" is case-sensitive: "Image/PNG" is stored as "image/png".
  for (std::size_t i = 0; i < essence.size(); ++i)
    if (t[i] >= 'A' && t[i] <= 'Z') t[i] = static_cast<char>(t[i] - 'A' + 'a');
  return t;
}

// What the access checks need to know. Without message_id the attachment is still pending; without
// uploaded_by it has no uploader that a caller could match.
struct AttachmentFacts {
  std::optional<std::int64_t> message_id;
  std::optional<std::int64_t> uploaded_by;
};

// Reads only the two id columns, so a permission check does not load the file's bytes. An unknown
// id throws, which attachment_download turns into a 404.
AttachmentFacts attachment_facts(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT message_id, uploaded_by FROM attachments WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("attachment", id);
  return {st.opt_i64(0), st.opt_i64(1)};
}

// Attached: whoever can read the message's channel. Pending: its uploader.
bool can_read(Context& ctx, const AttachmentFacts& f) {
  if (ctx.caller.trusted()) return true;
  if (f.message_id) {
    auto st = ctx.db.prepare("SELECT channel_id FROM messages WHERE id = ?");
    st.bind(1, *f.message_id);
    // If the message row cannot be found there is no channel to check, and the answer is no, for
    // the uploader as well.
    if (!st.step()) return false;
    return access::can_read_channel(ctx, r::channel_row(ctx.db, st.i64(0)));
  }
  // Both ids must be present, so a caller without a user id does not match an attachment without
  // an uploader.
  if (ctx.caller.user_id && f.uploaded_by && *ctx.caller.user_id == *f.uploaded_by) return true;
  return access::is_admin(ctx);
}

// Checks everything before the INSERT, so refused input leaves no row. The INSERT names no
// message_id; a row without one counts as pending, and main's cleanup removes it after a day.
json::object upload(Context& ctx, const Params& p) {
  std::string filename = r::clean_name("filename", p.str("filename"), 255);
  std::string mime = checked_media_type(p.str("mime_type"));
  if (auto ws = p.opt_id("workspace_id")) r::require_workspace(ctx.db, *ws);
  // A view onto the string held by the parameters: a text of some 34 MiB is not copied, but p must
  // stay alive while data is used.
  const std::string_view data = p.raw("data")->get_string();
  // The size is worked out from the Base64 text, so an oversized file is refused before memory for
  // its decoded bytes is taken.
  std::size_t size = codec::base64_decoded_size(data);
  if (size > MAX_ATTACHMENT_BYTES)
    invalid("attachment is " + std::to_string(size) + " bytes; the limit is " + std::to_string(MAX_ATTACHMENT_BYTES) +
            " bytes (25 MiB)");
  auto bytes = codec::base64_decode(data);
  if (!bytes) invalid("data is not valid Base64");
  auto st = ctx.db.prepare(
      "INSERT INTO attachments (workspace_id, uploaded_by, filename, mime_type, size_bytes, sha256, data, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // bind_all fills places 1 to 6; the blob and the time follow as 7 and 8. The order must match
  // the column list. The SHA-256 stored here later serves as the download's ETag.
  st.bind_all(p.opt_id("workspace_id"), ctx.caller.user_id, filename, mime, static_cast<std::int64_t>(bytes->size()),
              codec::sha256_hex(*bytes));
  st.bind_blob(7, *bytes);
  st.bind(8, store::now_text());
  st.run();
  // The id is that of the connection's latest INSERT, so no other insert may come in between.
  return r::attachment_meta(ctx.db, ctx.db.last_insert_id());
}

json::object get(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  auto f = attachment_facts(ctx.db, id);
  if (!can_read(ctx, f)) forbidden("attachment " + std::to_string(id) + " is not visible to this user");
  json::object out = r::attachment_meta(ctx.db, id);
  // The record alone is the normal answer; the bytes are read only on request, since Base64 makes
  // them a third larger.
  if (p.flag("include_data")) {
    auto st = ctx.db.prepare("SELECT data FROM attachments WHERE id = ?");
    st.bind(1, id);
    // The row was found by attachment_facts above, and nothing deletes it in between on the single
    // thread, so the result of step() is not tested.
    st.step();
    out["data"] = codec::base64_encode(st.blob(0));
  }
  return out;
}

// Four kinds of caller may delete: a trusted one, the uploader, an admin, and the author of the
// message that holds the attachment. The last is known only after the message lookup, so the
// refusal waits until then.
json::object remove(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  auto f = attachment_facts(ctx.db, id);
  bool allowed = ctx.caller.trusted() || (ctx.caller.user_id && f.uploaded_by && *ctx.caller.user_id == *f.uploaded_by) ||
                 access::is_admin(ctx);
  // Stays empty for a pending attachment or a missing message row, and then no event is sent.
  std::optional<std::int64_t> channel;
  if (f.message_id) {
    auto st = ctx.db.prepare("SELECT channel_id, user_id FROM messages WHERE id = ?");
    st.bind(1, *f.message_id);
    if (st.step()) {
      channel = st.i64(0);
      if (ctx.caller.user_id && !st.is_null(1) && st.i64(1) == *ctx.caller.user_id) allowed = true;
    }
  }
  if (!allowed) forbidden("only the uploader may delete attachment " + std::to_string(id));
  ctx.db.prepare("DELETE FROM attachments WHERE id = ?").bind_all(id).run();
  // The message is read again after the DELETE, so members receive its state without the
  // attachment.
  if (channel)
    ctx.publish(r::channel_members(ctx.db, *channel),
                json::object{{"type", "message.updated"}, {"message", r::message(ctx.db, *f.message_id)}});
  return json::object{{"deleted", true}, {"id", id}};
}

}  // namespace

// Compares an If-None-Match list with one tag, ignoring the weak mark W/ on both sides: the header
// W/"a", "b" matches the tag "a" as well as "b". An asterisk matches whatever the tag is, and an
// empty header matches nothing. Splitting at commas suits the tags made here, which are a hex
// digest in quotes.
bool etag_matches(std::string_view header, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    if (t.size() >= 2 && t[0] == 'W' && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  std::string_view want = opaque(etag);
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || opaque(item) == want) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Gives the name twice: a plain ASCII form for simple clients and a percent-encoded UTF-8 form
// that keeps it exact. A name "é.txt" yields filename="_.txt" and filename*=UTF-8''%C3%A9.txt.
std::string content_disposition(std::string_view filename, bool inline_view) {
  std::string ascii;
  for (unsigned char c : filename) {
    // Quotes and backslashes are replaced because they would end or alter the quoted string,
    // control characters because they do not belong in a header.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
      ascii.push_back(static_cast<char>(c));
    else if (c < 0x80 || (c & 0xC0) == 0xC0)
      ascii.push_back('_');
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : filename) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      // High half first: byte 0xC3 gives hex[12] and hex[3], so "C3".
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
  }
  return std::string(inline_view ? "inline" : "attachment") + "; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         encoded;
}

HttpAnswer attachment_download(Server& server, const std::optional<std::string>& identity, std::int64_t id,
                               const std::optional<std::string>& if_none_match) {
  auto text = [](unsigned status, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.body = std::move(body);
    return a;
  };
  Caller caller = resolve_caller(server, identity);
  // Without a known user or dev mode the request ends here, before the database is asked about the
  // attachment. The two texts tell an unknown user from a missing identity.
  if (!caller.identified() && !caller.dev) {
    if (identity && !identity->empty()) return text(401, "unknown user '" + *identity + "'\n");
    return text(401, "identity required: the request carries no X-Olve-User header\n");
  }
  Context ctx{server, server.db, caller, {}};
  try {
    auto f = attachment_facts(server.db, id);
    if (!can_read(ctx, f)) return text(403, "attachment " + std::to_string(id) + " is not visible to this user\n");
  } catch (const RpcError& e) {
    return text(404, e.message + "\n");
  }
  // The bytes are loaded only once the caller may read them.
  auto st = server.db.prepare("SELECT filename, mime_type, sha256, data FROM attachments WHERE id = ?");
  st.bind(1, id);
  st.step();
  std::string mime = st.text(1);
  // Built piecewise: GCC 12 at -O3 warns (-Wrestrict, a false positive) on "\"" + std::string.
  std::string etag(1, '"');
  etag += st.text(2);
  etag += '"';
  HttpAnswer a;
  // Both headers are set before the 304 branch, so that answer carries them too. "no-cache" lets a
  // browser keep the file but makes it ask again before each use, so the access check above runs
  // again.
  a.headers.emplace_back("ETag", etag);
  a.headers.emplace_back("Cache-Control", "private, no-cache");
  if (if_none_match && etag_matches(*if_none_match, etag)) {
    a.status = 304;
    return a;
  }
  // Counted after the 304 branch: an unchanged file is not a download.
  ++server.metrics.attachment_downloads;
  // Images open in the page and other types are offered for saving. SVG is left out because it can
  // carry scripts.
  bool inline_view = mime.rfind("image/", 0) == 0 && mime.find("svg") == std::string::npos;
  a.headers.emplace_back("Content-Type", mime);
  a.headers.emplace_back("Content-Disposition", content_disposition(st.text(0), inline_view));
  // Keeps browsers from guessing another type than the stored one.
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.body = std::string(st.blob(3));
  return a;
}

// The lambdas give the handlers one common signature and turn their json::object into a
// json::value.
void register_attachment_methods(MethodTable& t) {
  t.add({"attachment.upload",
         "Stores a file (at most 25 MiB once decoded) until a message takes it with attachment_ids.",
         {required("filename", s::string({}, 255)), required("data", s::string("Base64 bytes")),
          optional("mime_type", s::with_default(s::string(), "application/octet-stream")),
          optional("workspace_id", s::id())},
         "the attachment", r::attachment_schema(false),
         [](Context& c, const Params& p) -> json::value { return upload(c, p); }});
  t.add({"attachment.get", "An attachment's record, with its bytes in Base64 when include_data is true.",
         {required("id", s::id()), optional("include_data", s::with_default(s::boolean(), false))}, "the attachment",
         r::attachment_schema(true), [](Context& c, const Params& p) -> json::value { return get(c, p); }});
  t.add({"attachment.delete", "Deletes an attachment (its uploader, the message's author, or the admin right).",
         {required("id", s::id())}, "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return remove(c, p); }});
}

}  // namespace olve::server
