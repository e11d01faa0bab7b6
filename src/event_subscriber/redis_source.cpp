#include "event_subscriber/redis_source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdlib>

#include "common/awaitable.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace olve::event_subscriber {

Result<std::optional<RedisSource>> redis_source_from(std::optional<std::string> address,
                                                     std::optional<std::string> stream) {
  if (!address)
    if (const char* env = std::getenv(REDIS_ENV); env && *env) address = env;
  if (!address) return std::optional<RedisSource>();
  auto parsed = redis::parse_address(*address);
  if (!parsed) return Result<std::optional<RedisSource>>(boost::system::in_place_error, parsed.error());
  if (!stream)
    if (const char* env = std::getenv(REDIS_STREAM_ENV); env && *env) stream = env;
  return std::optional<RedisSource>(RedisSource{*parsed, stream ? *stream : DEFAULT_REDIS_STREAM});
}

namespace {

using redis::Reply;
using redis::StreamId;

// What the reader keeps across connections: where it is in the stream, and
// the last append it saw of each backend run (a backend that lost its
// connection mid-append appends again; the copy is skipped).
struct Position {
  std::optional<StreamId> last;
  std::string origin;
  std::uint64_t number = 0;
};

const Reply* field(const Reply& pairs, std::string_view name) {
  if (!pairs.is_array()) return nullptr;
  for (std::size_t i = 0; i + 1 < pairs.elements.size(); i += 2)
    if (pairs.elements[i].is_text() && pairs.elements[i].text == name) return &pairs.elements[i + 1];
  return nullptr;
}

std::optional<StreamId> id_of(const Reply* r) {
  if (!r || !r->is_text()) return std::nullopt;
  return redis::parse_stream_id(r->text);
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Reader {
  RedisSource& source;
  Position& at;
  std::shared_ptr<Registry> registry;
  RedisTimings timings;
  redis::Connection& conn;

  // Where to read from after a (re)connect or an idle spell: our own
  // position while the stream still holds what follows it; a stream whose
  // newest entry is below our position was recreated (read it from its
  // start); one that dropped entries after our position has a gap (logged).
  asio::awaitable<std::optional<std::string>> position() {
    // (the arguments are a named value: GCC 12 cannot keep a braced list
    // alive across a suspension)
    const std::vector<std::string_view> args{"XINFO", "STREAM", source.stream};
    auto info = co_await conn.command(args, timings.timeout);
    if (!info) co_return info.error();
    bool exists = !info->is_error();
    if (!exists && info->text.find("no such key") == std::string::npos) co_return "XINFO STREAM: " + info->text;
    std::optional<StreamId> newest = exists ? id_of(field(*info, "last-generated-id")) : StreamId{};
    if (!newest) co_return std::string("XINFO STREAM: unexpected reply");
    // Redis before 7.0 does not say what it removed: no gap is seen there.
    std::optional<StreamId> deleted = exists ? id_of(field(*info, "max-deleted-entry-id")) : StreamId{};
    if (!deleted) deleted = StreamId{};
    if (!at.last) {
      at.last = *newest;  // a new process: what came before has no session to go to
      co_return std::nullopt;
    }
    if (*newest < *at.last) {
      log::warn(log::EVENT_SUBSCRIBER,
                "redis stream is behind the last event processed (recreated?); reading it from its start",
                {{"stream", source.stream}, {"last_processed", at.last->text()}, {"newest", newest->text()}});
      at.last = StreamId{};
    } else if (*deleted > *at.last) {
      const Reply* first = field(*info, "first-entry");
      std::string first_id = first && first->is_array() && !first->elements.empty() && first->elements[0].is_text()
                                 ? first->elements[0].text
                                 : "";
      log::warn(log::EVENT_SUBSCRIBER,
                "redis stream no longer holds every event after the last one processed; events lost",
                {{"stream", source.stream},
                 {"last_processed", at.last->text()},
                 {"removed_up_to", deleted->text()},
                 {"first_held", first_id}});
    }
    co_return std::nullopt;
  }

  // One XREAD reply: decode every entry, publish them in order.
  void decode(const Reply& entries, std::vector<events::Envelope>& out) {
    for (const Reply& entry : entries.elements) {
      if (!entry.is_array() || entry.elements.size() < 2) continue;
      auto id = id_of(&entry.elements[0]);
      if (!id) continue;
      at.last = *id;
      const Reply& fields = entry.elements[1];
      if (const Reply* origin = field(fields, "origin"); origin && origin->is_text()) {
        if (const Reply* n = field(fields, "number"); n && n->is_text()) {
          if (auto number = number_of(n->text)) {
            if (origin->text == at.origin && *number <= at.number) continue;  // appended twice
            at.origin = origin->text;
            at.number = *number;
          }
        }
      }
      const Reply* body = field(fields, "envelope");
      if (!body || !body->is_text()) {
        log::warn(log::EVENT_SUBSCRIBER, "malformed envelope on redis stream; dropping",
                  {{"error", "entry has no envelope field"}, {"id", id->text()}});
        continue;
      }
      if (body->text.size() > MAX_ENVELOPE_SIZE) {
        log::warn(log::EVENT_SUBSCRIBER, "malformed envelope on redis stream; dropping",
                  {{"error", "envelope size " + std::to_string(body->text.size()) + " exceeds MAX_ENVELOPE_SIZE " +
                                 std::to_string(MAX_ENVELOPE_SIZE)},
                   {"id", id->text()}});
        continue;
      }
      auto decoded = events::decode_envelope(body->text);
      if (!decoded) {
        log::warn(log::EVENT_SUBSCRIBER, "malformed envelope on redis stream; dropping",
                  {{"error", decoded.error().text}, {"id", id->text()}});
        continue;
      }
      out.push_back(std::move(*decoded));
    }
  }

  // One connection, from connect to its failure.
  asio::awaitable<std::string> run_once(bool& connected) {
    auto ok = co_await conn.connect(source.address, timings.timeout);
    if (!ok) co_return ok.error();
    if (auto error = co_await position()) co_return *error;
    connected = true;
    log::info(log::EVENT_SUBSCRIBER, "connected to redis stream",
              {{"address", source.address.text()}, {"stream", source.stream}, {"from", at.last->text()}});
    const std::string count = std::to_string(LIMITS.redis_read_count);
    const std::string block = std::to_string(timings.block.count());
    std::vector<events::Envelope> envelopes;
    while (true) {
      std::string from = at.last->text();
      const std::vector<std::string_view> args{"XREAD", "COUNT", count, "BLOCK", block, "STREAMS", source.stream, from};
      auto reply = co_await conn.command(args, timings.block + timings.timeout);
      if (!reply) co_return reply.error();
      if (reply->is_error()) co_return "XREAD: " + reply->text;
      if (reply->is_nil()) {  // nothing new for a while: still the same stream?
        if (auto error = co_await position()) co_return *error;
        continue;
      }
      // [[stream, [[id, [field, value, ...]], ...]]]
      if (!reply->is_array() || reply->elements.empty() || !reply->elements[0].is_array() ||
          reply->elements[0].elements.size() < 2 || !reply->elements[0].elements[1].is_array())
        co_return std::string("XREAD: unexpected reply");
      decode(reply->elements[0].elements[1], envelopes);
      if (!envelopes.empty()) co_await publish_batch(envelopes, registry);
    }
  }
};

}  // namespace

asio::awaitable<void> run_redis(std::shared_ptr<Registry> registry, RedisSource source, Backoff config,
                                RedisTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  redis::ReplyLimits limits;
  limits.max_bytes = LIMITS.redis_max_reply_bytes;
  redis::Connection conn(executor, limits);
  Position at;
  Reader reader{source, at, registry, timings, conn};
  asio::steady_timer timer(executor);
  auto backoff = config.initial;
  while (true) {
    bool connected = false;
    std::string error = co_await reader.run_once(connected);
    conn.close();
    if (connected) backoff = config.initial;  // the stream was reached: the next failure is a new one
    log::warn(log::EVENT_SUBSCRIBER, "redis stream reader exited, reconnecting",
              {{"error", error}, {"stream", source.stream}});
    timer.expires_after(backoff);
    co_await timer.async_wait(use_nothrow);
    backoff = std::min(backoff * 2, config.max);
  }
}

}  // namespace olve::event_subscriber
