/*
 * Checks how a user's events are numbered, kept for replay and handed to live receivers, and how
 * long the registry keeps a session. Publishing gives an event the next number and stores it for
 * replay and for receivers, which take events one at a time or in batches. A receiver with a
 * listener is woken after a poll that left it drained. Order matters throughout: connections drop
 * receiver and session before the release, and posted wake-ups arrive when the test runs the
 * context. Each context is declared before its receivers and so outlives them.
 */
#include "event_subscriber/user_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

namespace olve::event_subscriber {
namespace {

// Every call gives the same small event, so frames can be compared as exact text. It goes through
// the decoder to carry its payload as a real one does; the recipients play no part here.
events::UserEvent event() {
  auto decoded = events::decode_envelope(R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":1}})");
  return decoded->event;
}

std::vector<std::uint64_t> seqs(const Result<std::vector<events::SeqEvent>>& r) {
  std::vector<std::uint64_t> out;
  // The error is read only when the check fails, because the macro does not evaluate the streamed
  // part otherwise.
  EXPECT_TRUE(r) << r.error();
  // The check above does not stop the test, so a failed result must not be dereferenced; it gives
  // an empty list.
  if (r)
    for (const auto& e : *r) out.push_back(e.seq);
  return out;
}

// Both ends are included, and a start beyond the end gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(UserSession, NumbersAndKeepsTheNewest500) {
  UserSession s(BROADCAST_CAPACITY);
  // Before the first event there is a reason of its own, apart from the one for events that have
  // been dropped.
  EXPECT_EQ(s.replay_since(0).error(), "no_buffer");
  for (int i = 0; i < 501; ++i) s.publish(event());  // nobody subscribed: still numbered and kept
  // 501 events leave 2..501. Resuming after 1 still works because the next one needed, 2, is
  // there, while resuming after 0 needs 1 and is too old.
  EXPECT_EQ(seqs(s.replay_since(1)), range(2, 501));
  EXPECT_EQ(s.replay_since(0).error(), "too_old");
  for (int i = 0; i < 499; ++i) s.publish(event());
  // 499 more make 1000 in all, so the oldest kept is now 501.
  EXPECT_EQ(seqs(s.replay_since(500)), range(501, 1000));
  // The number becomes the first member of the event's own object, and the other members follow
  // unchanged.
  auto frame = events::frame_text(s.replay_since(999)->front());
  EXPECT_EQ(frame, R"({"seq":1000,"type":"huddle.ended","room_id":1})");
}

// The buffer keeps the newest 500, so a buffer that starts after 1 is made
// by publishing past that: 505 events leave 6..505.
TEST(UserSession, ReplayBoundaries) {
  struct Case {
    int published;
    // The last number the client has seen; the replay starts with the one after it.
    std::uint64_t resume;
    std::variant<std::vector<std::uint64_t>, std::string> expected;
  } cases[] = {
      {10, 0, range(1, 10)},
      {10, 10, std::vector<std::uint64_t>{}},
      {10, 99, std::vector<std::uint64_t>{}},
      {10, UINT64_MAX, std::vector<std::uint64_t>{}},
      {505, 5, range(6, 505)},
      {505, 4, std::string("too_old")},
      {505, 0, std::string("too_old")},
      {505, 503, range(504, 505)},
      {505, 505, std::vector<std::uint64_t>{}},
  };
  for (const auto& c : cases) {
    UserSession s(BROADCAST_CAPACITY);
    for (int i = 0; i < c.published; ++i) s.publish(event());
    // A number ahead of the newest, such as 99 after 10 events, gives an empty replay and no
    // error. The largest 64-bit value is among the cases because adding one to it would wrap to 0.
    auto got = s.replay_since(c.resume);
    if (auto* reason = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got) << c.published << "/" << c.resume;
      EXPECT_EQ(got.error(), *reason) << c.published << "/" << c.resume;
    } else {
      EXPECT_EQ(seqs(got), std::get<std::vector<std::uint64_t>>(c.expected)) << c.published << "/" << c.resume;
    }
  }
}

TEST(Broadcast, SubscribersSeeLaterEventsAndLagNotices) {
  boost::asio::io_context ctx;
  UserSession s(4);
  s.publish(event());  // before anyone subscribed: not delivered live
  auto r = s.subscribe(ctx.get_executor());
  EXPECT_EQ(s.receiver_count(), 1u);
  for (int i = 0; i < 7; ++i) s.publish(event());  // seq 2..8, capacity 4 keeps 5..8
  auto got = r->try_receive();
  // Of seq 2..8 the channel still holds 5..8, so 2, 3 and 4 are gone. The notice comes once, ahead
  // of the first event that is left.
  ASSERT_TRUE(got && std::holds_alternative<Lagged>(*got));
  EXPECT_EQ(std::get<Lagged>(*got).skipped, 3u);
  for (std::uint64_t expected = 5; expected <= 8; ++expected) {
    auto e = r->try_receive();
    ASSERT_TRUE(e && std::holds_alternative<events::SeqEvent>(*e));
    EXPECT_EQ(std::get<events::SeqEvent>(*e).seq, expected);
  }
  EXPECT_FALSE(r->try_receive());
  // Destroying the receiver is what unsubscribes it.
  r.reset();
  EXPECT_EQ(s.receiver_count(), 0u);
}

TEST(Broadcast, ReceiveWakesOnSendFromAnotherThread) {
  boost::asio::io_context ctx;
  UserSession s(BROADCAST_CAPACITY);
  auto r = s.subscribe(ctx.get_executor());
  // The coroutine starts when the context runs, and while it waits it keeps run() from returning.
  auto f = boost::asio::co_spawn(ctx, r->receive(), boost::asio::use_future);
  std::thread t([&] {
    // Gives the coroutine time to suspend first, so that the send has a waiting receiver to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.publish(event());
  });
  ctx.run();
  t.join();
  auto got = f.get();
  ASSERT_TRUE(std::holds_alternative<events::SeqEvent>(got));
  EXPECT_EQ(std::get<events::SeqEvent>(got).seq, 1u);
}

TEST(Registry, AttachAndReleaseFollowConnections) {
  boost::asio::io_context ctx;
  Registry reg;
  auto a = reg.attach_session(7, ctx.get_executor());
  EXPECT_TRUE(a.created);
  auto b = reg.attach_session(7, ctx.get_executor());
  EXPECT_FALSE(b.created);
  EXPECT_EQ(a.session, b.session);
  // The receiver goes before the release, since the release keeps a session that still has a
  // subscriber.
  a.receiver.reset();
  a.session.reset();
  EXPECT_FALSE(reg.release_session(7).removed);  // the second connection is still subscribed
  b.receiver.reset();
  b.session.reset();
  auto last = reg.release_session(7);
  EXPECT_TRUE(last.removed);
  EXPECT_EQ(last.held, 0u);  // no grace window: nothing is held
  // Releasing a user who has no session any more is harmless and reports nothing removed.
  EXPECT_FALSE(reg.release_session(7).removed);
  auto c = reg.attach_session(7, ctx.get_executor());
  EXPECT_TRUE(c.created);
  c.session->publish(event());
  // The new session has no memory of the old one and numbers from 1.
  EXPECT_EQ(seqs(c.session->replay_since(0)), std::vector<std::uint64_t>{1});
}

// A connection's attach and its release once it has dropped its receiver.
Release connect_and_leave(Registry& reg, std::uint64_t user, boost::asio::io_context& ctx,
                          std::shared_ptr<UserSession>* session = nullptr) {
  auto a = reg.attach_session(user, ctx.get_executor());
  // Lets the caller keep the session, to publish to it while the registry holds it without a
  // connection.
  if (session) *session = a.session;
  a.receiver.reset();
  a.session.reset();
  return reg.release_session(user);
}

TEST(Registry, GraceHoldsTheSessionUntilItsWindowEnds) {
  boost::asio::io_context ctx;
  Registry reg;
  // The test waits for no clock: it calls end_grace itself where the 120 seconds would end. The
  // second argument is the number of sessions that may be held.
  reg.set_grace(std::chrono::seconds(120), 10);
  std::shared_ptr<UserSession> held;
  auto r = connect_and_leave(reg, 7, ctx, &held);
  EXPECT_FALSE(r.removed);
  // Nonzero when the session is held, and then the number of this window, which end_grace needs.
  ASSERT_NE(r.held, 0u);
  EXPECT_TRUE(r.evicted.empty());
  EXPECT_EQ(reg.held_count(), 1u);
  // Still published to: numbering and buffering go on while nobody is there.
  for (int i = 0; i < 3; ++i) held->publish(event());
  held.reset();
  EXPECT_FALSE(reg.release_session(7).held) << "a held session is not held twice";

  // Back within the window: the same session, not created, everything kept.
  auto back = reg.attach_session(7, ctx.get_executor());
  EXPECT_FALSE(back.created);
  EXPECT_EQ(seqs(back.session->replay_since(0)), range(1, 3));
  // Attaching takes the session out of the held ones, so its earlier window no longer applies.
  EXPECT_EQ(reg.held_count(), 0u);
  EXPECT_FALSE(reg.end_grace(7, r.held)) << "the window of a session taken back ends nothing";
  back.receiver.reset();
  back.session.reset();

  // Gone again, and this time the window ends.
  auto again = reg.release_session(7);
  ASSERT_NE(again.held, 0u);
  // Each window gets a new number. A late end of the first window can therefore not remove a
  // session that is held again under the second.
  EXPECT_NE(again.held, r.held);
  EXPECT_FALSE(reg.end_grace(7, r.held)) << "an earlier window's end is stale";
  EXPECT_TRUE(reg.end_grace(7, again.held));
  EXPECT_FALSE(reg.end_grace(7, again.held));
  EXPECT_EQ(reg.size(), 0u);
  auto fresh = reg.attach_session(7, ctx.get_executor());
  EXPECT_TRUE(fresh.created);
  fresh.session->publish(event());
  // The window has ended, so the three events from before are gone and the numbering starts over.
  EXPECT_EQ(seqs(fresh.session->replay_since(0)), std::vector<std::uint64_t>{1});
}

TEST(Registry, GraceLimitEndsTheOldestHeldSessionFirst) {
  boost::asio::io_context ctx;
  Registry reg;
  reg.set_grace(std::chrono::seconds(120), 2);
  auto r1 = connect_and_leave(reg, 1, ctx);
  auto r2 = connect_and_leave(reg, 2, ctx);
  EXPECT_TRUE(r1.evicted.empty());
  EXPECT_TRUE(r2.evicted.empty());
  // User 1 comes back and leaves again: now user 2's is the oldest held.
  auto r1b = connect_and_leave(reg, 1, ctx);
  EXPECT_TRUE(r1b.evicted.empty());
  auto r3 = connect_and_leave(reg, 3, ctx);
  // User 1 was held anew after user 2, so the order is 2, 1, 3. With a limit of 2 the first of
  // these goes.
  EXPECT_EQ(r3.evicted, std::vector<std::uint64_t>{2});
  EXPECT_EQ(reg.held_count(), 2u);
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_FALSE(reg.end_grace(2, r2.held)) << "an evicted session's window ends nothing";
  // Dropped without a release, so this session is not among the held ones, which stay 1 and 3.
  EXPECT_TRUE(reg.attach_session(2, ctx.get_executor()).created);
  // A user with an open connection is never evicted, however old.
  auto open = reg.attach_session(4, ctx.get_executor());
  auto r5 = connect_and_leave(reg, 5, ctx);
  // Held are 1, 3 and now 5, one too many, and 1 is the oldest of them.
  EXPECT_EQ(r5.evicted, std::vector<std::uint64_t>{1});
  EXPECT_EQ(reg.held_count(), 2u);
  // Not created, which shows that the open session came through the eviction.
  EXPECT_FALSE(reg.attach_session(4, ctx.get_executor()).created);
}

TEST(Ring, DropsTheOldestAtItsLimit) {
  Ring<int> ring(5);
  EXPECT_TRUE(ring.empty());
  for (int i = 1; i <= 8; ++i) ring.push_back(i);  // keeps the newest 5
  ASSERT_EQ(ring.size(), 5u);
  // Eight pushed into five places leave 4..8, so index 0 holds 4.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ring[i], static_cast<int>(i) + 4);
  ring.pop_front();
  EXPECT_EQ(ring.front(), 5);
  while (!ring.empty()) ring.pop_front();
  ring.push_back(9);  // usable again once emptied
  EXPECT_EQ(ring.front(), 9);
}

struct CountingListener final : NewEventsListener {
  void on_events() override { ++calls; }
  // A plain int is enough, because these tests run the contexts on their own thread.
  int calls = 0;
};

std::vector<std::string> texts(const std::vector<events::SeqEvent>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(events::frame_text(f));
  return out;
}

TEST(Receiver, PollTakesUpToMaxSkipsLagAndArmsTheListenerWhenDrained) {
  boost::asio::io_context ctx;
  UserSession s(4);
  auto r = s.subscribe(ctx.get_executor());
  CountingListener listener;
  r->listen(&listener);
  std::vector<events::SeqEvent> out;
  // The empty poll matters: a listener is woken only after a poll that found the channel drained.
  EXPECT_EQ(r->poll(out, 8), Receiver::Poll::drained);  // nothing yet: armed
  for (int i = 0; i < 6; ++i) s.publish(event());      // seq 1..6, capacity 4 keeps 3..6
  ctx.run();
  // run() leaves the context stopped once it is out of work; without the restart the later run()
  // would return at once and prove nothing.
  ctx.restart();
  EXPECT_EQ(listener.calls, 1) << "one wake-up for a run of sends";
  // Seq 1 and 2 fell out of the four places and are skipped without a notice. Taking 3, 4 and 5
  // reaches the maximum with 6 still waiting.
  EXPECT_EQ(r->poll(out, 3), Receiver::Poll::more);  // lag passed over: 3, 4, 5
  EXPECT_EQ(r->poll(out, 3), Receiver::Poll::drained);
  // poll() appends to the list, so the two calls add up to 3 + 1.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(texts(out).front(), R"({"seq":3,"type":"huddle.ended","room_id":1})");
  EXPECT_EQ(texts(out).back(), R"({"seq":6,"type":"huddle.ended","room_id":1})");
  s.publish(event());
  r->listen(nullptr);  // a wake-up that arrives after the listener left finds nobody
  ctx.run();
  EXPECT_EQ(listener.calls, 1);
}

// Replay keeps the newest 500 whatever the receivers took; a receiver can
// be up to 1024 behind before it loses events.
TEST(Receiver, ReplayAndLagWindowsAreSeparate) {
  boost::asio::io_context ctx;
  UserSession s(BROADCAST_CAPACITY);
  auto r = s.subscribe(ctx.get_executor());
  for (int i = 0; i < 700; ++i) s.publish(event());
  std::vector<events::SeqEvent> out;
  EXPECT_EQ(r->poll(out, 2000), Receiver::Poll::drained);
  // The receiver gets all 700 although the replay buffer has dropped the first 200 by then.
  ASSERT_EQ(out.size(), 700u);
  EXPECT_EQ(out.front().seq, 1u);
  EXPECT_EQ(seqs(s.replay_since(200)), range(201, 700));
  // Resuming after 199 needs 200, and the newest 500 of 700 begin at 201.
  EXPECT_EQ(s.replay_since(199).error(), "too_old");
  for (int i = 0; i < 1100; ++i) s.publish(event());  // 701..1800; the newest 1024 reachable
  out.clear();
  EXPECT_EQ(r->poll(out, 2000), Receiver::Poll::drained);
  ASSERT_EQ(out.size(), 1024u);
  // The newest 1024 of 1800 begin at 1800 - 1024 + 1 = 777.
  EXPECT_EQ(out.front().seq, 777u);
  EXPECT_EQ(seqs(s.replay_since(1300)), range(1301, 1800));
}

// A resume subscribes first and replays after: what is published in between
// reaches the new receiver live, so the replay stops where it starts.
TEST(Receiver, ReplayForAReceiverStopsWhereItStarts) {
  boost::asio::io_context ctx;
  UserSession s(BROADCAST_CAPACITY);
  for (int i = 0; i < 10; ++i) s.publish(event());
  auto r = s.subscribe(ctx.get_executor());
  for (int i = 0; i < 5; ++i) s.publish(event());
  // The receiver came after 10, so its replay ends there. Together with 11..15 from the poll
  // below, each event after 3 arrives exactly once.
  EXPECT_EQ(seqs(s.replay_since(3, r.get())), range(4, 10));
  EXPECT_EQ(seqs(s.replay_since(3)), range(4, 15));
  std::vector<events::SeqEvent> out;
  EXPECT_EQ(r->poll(out, 100), Receiver::Poll::drained);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.front().seq, 11u);
}

TEST(Receiver, PollReportsTheEndOfTheChannel) {
  boost::asio::io_context ctx;
  // Held by pointer so that the session can be destroyed while its receiver lives on.
  auto s = std::make_unique<UserSession>(BROADCAST_CAPACITY);
  auto r = s->subscribe(ctx.get_executor());
  s->publish(event());
  s.reset();  // the sender is gone; what was sent is still taken first
  std::vector<events::SeqEvent> out;
  // The channel is empty after this event, yet the answer is not drained: no later send could wake
  // the caller, so it has to poll again to learn of the end.
  EXPECT_EQ(r->poll(out, 8), Receiver::Poll::more);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(r->poll(out, 8), Receiver::Poll::closed);
}

TEST(WakeBatch, OnePostPerExecutorForAFanOut) {
  boost::asio::io_context a, b;
  std::vector<std::unique_ptr<UserSession>> sessions;
  std::vector<std::unique_ptr<Receiver>> receivers;
  // Sized at once, because the receivers keep pointers to the elements and a growing vector would
  // move them.
  std::vector<CountingListener> listeners(6);
  for (int i = 0; i < 6; ++i) {
    sessions.push_back(std::make_unique<UserSession>(BROADCAST_CAPACITY));
    // Even sessions go to one context and odd ones to the other, three each.
    receivers.push_back(sessions.back()->subscribe(i % 2 ? b.get_executor() : a.get_executor()));
    receivers.back()->listen(&listeners[i]);
    std::vector<events::SeqEvent> none;
    receivers.back()->poll(none, 1);  // arm
  }
  {
    WakeBatch batch;
    for (auto& s : sessions) s->publish(event());
    EXPECT_EQ(a.poll(), 0u) << "nothing is delivered while the batch is open";
    // A poll that finds no work stops the context, and the next one would then run nothing.
    a.restart();
  }
  // Counts the handlers that ran: one post wakes all three receivers of this context.
  EXPECT_EQ(a.poll(), 1u);
  EXPECT_EQ(b.poll(), 1u);
  for (const auto& l : listeners) EXPECT_EQ(l.calls, 1);
}

TEST(WakeBatch, WakesItsOwnExecutorsListenersInPlaceAtTheEnd) {
  boost::asio::io_context a, b;
  UserSession here(BROADCAST_CAPACITY), there(BROADCAST_CAPACITY);
  auto r_here = here.subscribe(a.get_executor());
  auto r_there = there.subscribe(b.get_executor());
  CountingListener l_here, l_there;
  r_here->listen(&l_here);
  r_there->listen(&l_there);
  std::vector<events::SeqEvent> none;
  r_here->poll(none, 1);
  r_there->poll(none, 1);
  // Declared outside the inner block, because the batch is given its address and must not outlive
  // it.
  boost::asio::any_io_executor own = a.get_executor();
  {
    WakeBatch batch(&own);
    here.publish(event());
    there.publish(event());
    WakeBatch::flush_open();  // hands over the other thread's only
    EXPECT_EQ(b.poll(), 1u);
    EXPECT_EQ(l_there.calls, 1);
    // Its event is published but its wake-up waits for the end of the batch, since it belongs to
    // the batch's own executor.
    EXPECT_EQ(l_here.calls, 0);
  }
  EXPECT_EQ(l_here.calls, 1) << "woken by the batch's end, not by a post";
  // No handler was ever posted to this context, so the one call counted above came directly from
  // the batch.
  EXPECT_EQ(a.poll(), 0u);
}

TEST(Registry, SessionsArePublishedByTheExecutorOfTheirFirstConnection) {
  boost::asio::io_context a, b;
  Registry reg;
  // The position in this list is the shard number: 0 for the first context, 1 for the second.
  reg.set_shards({a.get_executor(), b.get_executor()});
  auto first = reg.attach_session(1, b.get_executor());
  auto second = reg.attach_session(1, a.get_executor());  // joins the existing session
  auto other = reg.attach_session(2, a.get_executor());
  std::map<std::uint64_t, std::size_t> shards;
  reg.with_sessions([&](auto& map) {
    // Copied into an ordered map so that the result can be compared as one value.
    for (const auto& [id, entry] : map) shards[id] = entry.shard;
  });
  // User 1 came first through the second context and stays on shard 1 although a later connection
  // uses the first.
  EXPECT_EQ(shards, (std::map<std::uint64_t, std::size_t>{{1, 1}, {2, 0}}));
}

}  // namespace
}  // namespace olve::event_subscriber
