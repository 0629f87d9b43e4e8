// The dispatch of the request kinds that manage routes, over a real engine
// with the scripted native worker: what each answers, what it leaves in the
// route table and what it asks of the engine.
#include "model/server/internal/model_request_dispatch.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "model/engine/route_held_bytes.h"
#include "model/testing/engine_test_routes.h"
#include "model/server/testing/model_dispatch_fixture.h"

namespace tavrel::model {
namespace model_request_dispatch_test {

namespace pb = wire::model_pb;
using testing::close_request;
using testing::release_request;
using testing::reset_request;
using testing::resolve_request;
using testing::RouteCall;
using testing::RouteOp;

// The error of `reply`, failing the test when it has none.
pb::ModelError error_of(const pb::JoinResponse& reply) {
  const auto* error = std::get_if<pb::ModelError>(&reply.kind);
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. The
  // default error returned below lets the caller's comparison fail normally instead of
  // dereferencing null.
  EXPECT_NE(error, nullptr) << wire::proto::debug_text(reply);
  return error ? *error : pb::ModelError{};
}

// The predict kinds are the ones given `timings` to fill, so the replies of other kinds must leave
// these fields absent, on success and on error. The value of in_flight is not looked at here; a
// test that cares compares it itself.
bool has_only_total_and_in_flight(const pb::JoinResponse& reply) {
  return reply.endpoint_total_ns.has_value() && !reply.decode_ns && !reply.user_ns && !reply.encode_ns &&
         !reply.queue_ns && !reply.adapter_ns && !reply.held_episodes && !reply.held_state_bytes;
}

class ModelRequestDispatch : public testing::ModelDispatchFixture {};

TEST_F(ModelRequestDispatch, RequestWithoutAKnownKindIsUnsupportedAndRecoverable) {
  // request_id "raw-1", then field 8 (no arm of this build) with three bytes.
  const std::string raw = std::string("\x2a\x05raw-1", 7) + std::string("\x42\x03" "abc", 5);
  // The unknown field does not fail the decoding. It leaves `kind` at std::monostate, which
  // matches no branch of dispatch_model_request and ends in the unknown-kind reply.
  auto decoded = wire::proto::decode_message<pb::JoinRequest>(base::SharedBytes::copy_of(std::string_view(raw)));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(std::holds_alternative<std::monostate>(decoded->kind));

  // The second way to the same state: a request whose kind was never set. Both must give the same
  // error and still echo their own request_id, so that the client can match the reply.
  pb::JoinRequest empty;
  empty.request_id = "empty-1";
  for (auto& [request, id] : std::vector<std::pair<pb::JoinRequest, std::string>>{{*decoded, "raw-1"}, {empty, "empty-1"}}) {
    auto reply = dispatch(request, 3);
    EXPECT_EQ(reply.request_id, id);
    EXPECT_EQ(error_of(reply),
              (pb::ModelError{5, "empty or unrecognized Join request (a newer-edition arm this build does not implement?)",
                              true, ""}));
    EXPECT_TRUE(has_only_total_and_in_flight(reply)) << wire::proto::debug_text(reply);
    EXPECT_EQ(reply.in_flight, std::optional<std::uint32_t>(3));
  }
  EXPECT_TRUE(routes_->calls().empty());
}

TEST_F(ModelRequestDispatch, MalformedResolvesAreRefusedBeforeTheEngineOrTheTable) {
  pb::JoinRequest no_context = resolve_request("A");
  std::get<pb::ResolveAdapterRequest>(no_context.kind).context.reset();
  // The env id is checked before the spec.
  pb::JoinRequest empty_env_id = resolve_request("", "", std::nullopt);
  wire::core_pb::EnvSpec bad_dtype = testing::unit_box_env_spec();
  // The dtype is looked at when the spec is converted, after the checks of context, env id, spec
  // presence and edition have passed.
  bad_dtype.observation_space->dtype = 99;
  wire::core_pb::EnvSpec no_action = testing::unit_box_env_spec();
  no_action.action_space.reset();

  // `reason` just labels a failure; `message` is compared in full, as part of the whole
  // ModelError.
  struct Row {
    const char* reason;
    pb::JoinRequest request;
    std::string message;
  };
  // The rows follow the order of the checks in dispatch_resolve. The second one breaks two rules
  // at once, and its message shows which check comes first. The control character in the edition
  // must come back escaped.
  std::vector<Row> rows = {
      {"no context", no_context, "resolve_adapter missing adapter context"},
      {"empty env id and no spec", empty_env_id, "resolve_adapter env_id is empty"},
      {"no spec", resolve_request("A", "", std::nullopt), "resolve_adapter missing env_spec"},
      {"another edition", resolve_request("A", "2026.07-\x01"),
       "runtime pinned this route to workflow edition \"2026.07-\\u{1}\", which this model build does not implement "
       "(implements [\"2026.06-0.1.0-rc.8\"])"},
      {"a space that does not convert", resolve_request("A", "", bad_dtype),
       "decode error: unknown proto dtype value: 99"},
      {"no action space", resolve_request("A", "", no_action),
       "env EnvSpec has no action_space; a model worker cannot encode actions without it"},
  };
  for (auto& row : rows) {
    auto reply = dispatch(std::move(row.request));
    EXPECT_EQ(error_of(reply), (pb::ModelError{2, row.message, false, ""})) << row.reason;
    EXPECT_TRUE(has_only_total_and_in_flight(reply)) << row.reason;
  }
  // Checked once after the loop, which covers the six rows together: a single engine call or table
  // entry left by one of them fails here.
  EXPECT_TRUE(routes_->calls().empty());
  EXPECT_TRUE(table_ids().empty());
}

TEST_F(ModelRequestDispatch, PinnedEditionIsCheckedTrimmedAndStoredAsSent) {
  // Has to exist before the dispatch, since the event is logged while the resolve runs.
  base::log::LogCapture capture;
  auto reply = dispatch(resolve_request("A", " 2026.06-0.1.0-rc.8 "));
  ASSERT_TRUE(std::holds_alternative<pb::ResolveAdapterResponse>(reply.kind)) << wire::proto::debug_text(reply);
  auto entry = table_entry("A");
  ASSERT_TRUE(entry.has_value());
  // The edition passes the check although it is padded with spaces, yet the entry keeps the
  // padding: dispatch_resolve moves the request's own string into the table, not a trimmed copy.
  EXPECT_EQ(entry->pinned_edition, std::optional<std::string>(" 2026.06-0.1.0-rc.8 "));
  ASSERT_NE(entry->route_spec, nullptr);
  EXPECT_EQ(entry->route_spec->id, "UnitBox-v0");
  EXPECT_TRUE(entry->route_spec->action_space.has_value());

  auto events = capture.with_message("model adapter pinned to runtime-selected edition");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_EQ(events[0].target, "tavrel::model::server");
  EXPECT_EQ(events[0].field("env_id"), std::optional<std::string>("A"));
  EXPECT_TRUE(events[0].field("selected_workflow_edition").has_value());

  // Drops the event of the first resolve, so that the empty result below speaks for the second one
  // alone.
  capture.clear();
  reply = dispatch(resolve_request("B", ""));
  ASSERT_TRUE(std::holds_alternative<pb::ResolveAdapterResponse>(reply.kind));
  // An empty edition means "not pinned": the check and the log are skipped, and the entry holds no
  // value rather than an empty string.
  EXPECT_EQ(table_entry("B")->pinned_edition, std::nullopt);
  EXPECT_TRUE(capture.with_message("model adapter pinned to runtime-selected edition").empty());
}

TEST_F(ModelRequestDispatch, TheTableChangesOnlyAfterTheEngineAccepted) {
  // The last argument is the execution horizon. 0 is sent here so that the call list at the end
  // can tell a forwarded 0 from the 1 of the other resolves.
  ASSERT_TRUE(std::holds_alternative<pb::ResolveAdapterResponse>(dispatch(resolve_request("A", "", testing::unit_box_env_spec(), 0)).kind));
  auto first = table_entry("A");
  ASSERT_TRUE(first.has_value());

  // The failure applies to one call, so the third resolve of "A" below succeeds again.
  routes_->fail_next(RouteOp::Resolve, "A", wire::ServiceError::model({"configure refused", true}));
  auto refused = dispatch(resolve_request("A", "2026.06-0.1.0-rc.8"));
  EXPECT_EQ(error_of(refused), (pb::ModelError{10, "model error: configure refused", true, ""}));
  auto kept = table_entry("A");
  ASSERT_TRUE(kept.has_value());
  // Compares pointers, not contents. Each resolve converts its spec into a new object, so the same
  // pointer proves that the entry was not rewritten, even with an equal spec.
  EXPECT_EQ(kept->route_spec, first->route_spec) << "a refused re-resolve keeps the earlier entry";
  // The refused request did carry an edition. Finding no pin shows that no part of it was written
  // to the entry.
  EXPECT_EQ(kept->pinned_edition, std::nullopt);

  ASSERT_TRUE(std::holds_alternative<pb::ResolveAdapterResponse>(dispatch(resolve_request("A")).kind));
  EXPECT_NE(table_entry("A")->route_spec, first->route_spec) << "a later resolve replaces the entry";
  // Three calls, the refused one included: the engine was asked each time, and the table followed
  // its answer.
  EXPECT_EQ(routes_->calls(), (std::vector<RouteCall>{{RouteOp::Resolve, "A", 0},
                                                      {RouteOp::Resolve, "A", 1},
                                                      {RouteOp::Resolve, "A", 1}}))
      << "the horizon goes to the engine as received, 0 included";
}

TEST_F(ModelRequestDispatch, AnEngineWithoutAdapterRoutesOnlyRecordsTheRoute) {
  // With no adapter_routes in the context, resolve and release skip their engine step and work on
  // the table and the stream's record alone.
  use_engine_without_routes();
  auto reply = dispatch(resolve_request("A"));
  ASSERT_TRUE(std::holds_alternative<pb::ResolveAdapterResponse>(reply.kind)) << wire::proto::debug_text(reply);
  EXPECT_TRUE(table_entry("A").has_value());
  EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(dispatch(release_request("A")).kind));
  EXPECT_FALSE(table_entry("A").has_value());
}

TEST_F(ModelRequestDispatch, ReleaseForgetsTheRouteBeforeAskingTheEngine) {
  // Releasing an id that was never resolved succeeds, so a client may repeat a release without
  // having to handle an error.
  auto unknown = dispatch(release_request("never-resolved"));
  EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(unknown.kind)) << wire::proto::debug_text(unknown);
  EXPECT_TRUE(has_only_total_and_in_flight(unknown));

  pb::JoinRequest empty_env_id = release_request("A");
  std::get<pb::ReleaseAdapterRequest>(empty_env_id.kind).context->env_id.clear();
  // routed_env_id yields no id for an absent context as well as for an empty env_id, so both
  // requests get the same message.
  for (const auto& request : std::vector<pb::JoinRequest>{release_request(std::nullopt), empty_env_id}) {
    EXPECT_EQ(error_of(dispatch(request)), (pb::ModelError{2, "release_adapter missing env_id", false, ""}));
  }

  resolve_served("A");
  // The scripted error is recoverable, but the reply is not. dispatch_release takes just the
  // message from it and builds a request error, so the code becomes 2 and the flag is lost.
  routes_->fail_next(RouteOp::Release, "A", wire::ServiceError::model({"route busy", true}));
  auto failed = dispatch(release_request("A"));
  EXPECT_EQ(error_of(failed), (pb::ModelError{2, "model error: route busy", false, ""}))
      << "a failed release of one route is the request's fault, never recoverable";
  EXPECT_FALSE(table_entry("A").has_value()) << "the entry went before the engine was asked";
  EXPECT_EQ(routes_->calls().back(), (RouteCall{RouteOp::Release, "A", 0}));
}

TEST_F(ModelRequestDispatch, ResetHandsTheEpisodesToTheEngineInOrder) {
  // The ids are sent out of sorted order, so the comparison below would notice a sort or a
  // reversal on the way to the engine.
  auto reply = dispatch(reset_request("never-resolved", {"ep-2", "ep-1"}));
  ASSERT_TRUE(std::holds_alternative<pb::ResetAdapterResponse>(reply.kind)) << wire::proto::debug_text(reply);
  EXPECT_TRUE(has_only_total_and_in_flight(reply)) << "a reset waits for the engine lock but reports no queue time";
  EXPECT_EQ(handler_->episode_end_calls(),
            (std::vector<testing::EpisodeEndCall>{{"never-resolved", {"ep-2", "ep-1"}}}))
      << "the table is not consulted";
  // One request with two episodes is one handler call but two worker calls, one for each episode.
  // This count is why the failure further down is scripted for call 3.
  EXPECT_EQ(worker_->count(testing::WorkerOp::OnEpisodeEnd), 2u);

  pb::JoinRequest empty_env_id = reset_request("A", {"ep-1"});
  std::get<pb::ResetAdapterRequest>(empty_env_id.kind).context->env_id.clear();
  // These requests are refused before the engine lock is taken and add no worker call, so the next
  // reset is still call 3.
  for (const auto& request : std::vector<pb::JoinRequest>{reset_request(std::nullopt, {"ep-1"}), empty_env_id}) {
    EXPECT_EQ(error_of(dispatch(request)), (pb::ModelError{2, "reset_adapter missing env_id", false, ""}));
  }

  worker_->fail_on_call(testing::WorkerOp::OnEpisodeEnd, 3, wire::ServiceError::model({"hook failed", true}));
  // Unlike a failed release, the engine's error is converted as a whole here: code 10, with the
  // recoverable flag kept.
  EXPECT_EQ(error_of(dispatch(reset_request("A", {"ep-9"}))), (pb::ModelError{10, "model error: hook failed", true, ""}));
}

TEST_F(ModelRequestDispatch, CloseOnAnEmptyTableAsksNothing) {
  // The stream has resolved nothing, so take_all gives an empty list and the release loop does not
  // run.
  auto reply = dispatch(close_request());
  EXPECT_TRUE(std::holds_alternative<pb::CloseParticipantResponse>(reply.kind)) << wire::proto::debug_text(reply);
  EXPECT_TRUE(has_only_total_and_in_flight(reply));
  EXPECT_TRUE(routes_->calls().empty());
}

TEST_F(ModelRequestDispatch, CloseReleasesEveryResolvedRoute) {
  // Both routes are resolved on the fixture's own stream. That matters because a close releases
  // the routes recorded for its stream, not what else the table may hold.
  resolve_served("A");
  resolve_served("B");
  auto reply = dispatch(close_request());
  ASSERT_TRUE(std::holds_alternative<pb::CloseParticipantResponse>(reply.kind)) << wire::proto::debug_text(reply);
  EXPECT_TRUE(table_ids().empty());
  // The table and the engine keep separate records of a route, so an empty table alone would not
  // show that the engine let go of it.
  EXPECT_EQ(engine_->lookup_route("A"), nullptr);
  EXPECT_EQ(engine_->lookup_route("B"), nullptr);
  for (const char* env_id : {"A", "B"}) {
    EXPECT_EQ(error_of(dispatch(testing::predict_request(env_id, {"ep-1"}))),
              (pb::ModelError{10, "model error: model env adapter was not resolved", false, ""}))
        << env_id;
  }
}

TEST_F(ModelRequestDispatch, AFailedCloseKeepsOnlyTheRoutesItDidNotRelease) {
  resolve_served("A");
  resolve_served("B");
  resolve_served("C");
  // The close releases A, then fails at B, which is index 1 of three. The loop from that index
  // records B and C with the stream again and asks nothing about C.
  routes_->fail_next(RouteOp::Release, "B", wire::ServiceError::model({"release failed", false}));
  auto reply = dispatch(close_request());
  EXPECT_EQ(error_of(reply), (pb::ModelError{10, "model error: release failed", false, ""}));
  // A is gone from the engine, so its entry must go too: a predict for it
  // would otherwise be served without its adapter plan.
  EXPECT_EQ(table_ids(), (std::vector<std::string>{"B", "C"}));
  // B's state in the engine is not checked, since its release failed. A and C are the certain
  // cases: one released, the other not reached.
  EXPECT_EQ(engine_->lookup_route("A"), nullptr);
  EXPECT_NE(engine_->lookup_route("C"), nullptr) << "the close stopped at B";
}

TEST_F(ModelRequestDispatch, ARouteResolvedWhileACloseReleasesStays) {
  resolve_served("A");
  resolve_served("B");
  // The close takes the whole list of routes before it releases the first one. While it is stopped
  // at A, its list is therefore fixed at A and B.
  auto gate = routes_->gate_next(RouteOp::Release, "A");
  auto closing = dispatch_async(close_request());
  // Without this wait C could be resolved before the close took its list, and would then be
  // released with the others.
  ASSERT_TRUE(gate->wait_until_reached());

  // This dispatch finishes while the close is still stopped, because neither of them holds a lock
  // across the engine's route calls. C is recorded as a new route of the stream.
  resolve_served("C");
  gate->open();
  auto reply = closing.get();
  ASSERT_TRUE(std::holds_alternative<pb::CloseParticipantResponse>(reply.kind)) << wire::proto::debug_text(reply);
  EXPECT_EQ(table_ids(), (std::vector<std::string>{"C"}));
  EXPECT_NE(engine_->lookup_route("C"), nullptr) << "C's route is live in the engine";
  auto predicted = dispatch(testing::predict_request("C", {"ep-1"}));
  EXPECT_TRUE(std::holds_alternative<pb::PredictResponse>(predicted.kind)) << wire::proto::debug_text(predicted);
}

TEST_F(ModelRequestDispatch, ResolvesPastTheRouteBoundAreRefusedBeforeTheEngineWorks) {
  context_.route_table = std::make_shared<ModelRouteTable>(2);
  // The stream context is rebuilt because its record of routes is created with the table of the
  // context it is given. Keeping the old one would tie this stream's routes to the table replaced
  // above.
  context_ = stream_dispatch_context(context_, rt_->executor());
  resolve_served("A");
  resolve_served("B");
  const pb::ModelError refused{4,
                               "model server route limit reached: it keeps at most 2 routes; release a route (or "
                               "end the Join stream that resolved it) before resolving another",
                               true, ""};
  EXPECT_EQ(error_of(dispatch(testing::resolve_request("C"))), refused);
  EXPECT_EQ(engine_->lookup_route("C"), nullptr);
  const std::vector<RouteCall> asked = routes_->calls();
  // Counts the calls for C rather than expecting an empty list, which already holds the resolves
  // of A and B.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RouteCall{RouteOp::Resolve, "C", 1}), 0)
      << "the engine was never asked";
  resolve_served("A");  // a route already held is resolved again at the bound
  // Frees one of the two places, so the resolve of C that was refused as recoverable now succeeds
  // when repeated.
  EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(dispatch(release_request("B")).kind));
  resolve_served("C");
  EXPECT_EQ(table_ids(), (std::vector<std::string>{"A", "C"}));
}

// A table bounded at `max_bytes`, whose budget the engine's served routes
// share, on a fresh stream.
void bound_route_bytes(DispatchContext& context, std::uint64_t max_bytes, const asio::any_io_executor& executor) {
  // The route count stays at the server's normal limit, so that with the few routes used here it
  // is the byte bound that refuses.
  context.route_table = std::make_shared<ModelRouteTable>(kMaxModelRoutes, max_bytes);
  // Gives the engine the table's own budget, so specs and served routes draw on one total.
  // adapter_routes must not be null here.
  context.adapter_routes->hold_routes_within(context.route_table->byte_budget());
  // Comes last, because the new stream's record takes over the table and adapter routes that the
  // context holds at this point.
  context = stream_dispatch_context(context, executor);
}

TEST_F(ModelRequestDispatch, RoutesPastTheByteBoundAreRefusedAndGiveTheirBytesBackWhenTheyGo) {
  // One route's bytes as the server counts them (its spec in the table, its
  // served route in the engine), and its spec's share.
  bound_route_bytes(context_, kMaxModelRouteBytes, rt_->executor());
  // The sizes are measured with one route instead of being written down, so the test does not
  // depend on how large the types are.
  resolve_served("probe");
  const std::uint64_t route = context_.route_table->byte_budget()->held();
  // The same count that dispatch_resolve asks the table to admit, taken from a converted spec and
  // not from the wire message.
  const std::uint64_t spec = contract_held_bytes(*wire::env_spec_from_wire(testing::unit_box_env_spec()));
  // The second case needs a served route with bytes of its own; were the two equal, route - spec
  // would be 0 and there would be nothing to refuse.
  ASSERT_GT(route, spec);
  EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(dispatch(release_request("probe")).kind));
  EXPECT_EQ(context_.route_table->byte_budget()->held(), 0u) << "a released route's bytes come back";

  struct Case {
    const char* name;
    std::uint64_t max_bytes;  // room for two routes and part of a third
    std::uint64_t refused;    // what the third needed when refused
    bool engine_asked;
  };
  // Take route = 100 and spec = 40. The first bound is 220: A and B hold 200, the 20 left cannot
  // take a spec of 40, and the table refuses before the engine is asked. The second is 270: of the
  // 70 left the spec takes 40, and the remaining 30 cannot take the served route's 60, so the
  // engine is asked and refuses.
  const std::vector<Case> cases{
      {"the spec does not fit", 2 * route + spec / 2, spec, false},
      {"the served route does not fit", 2 * route + spec + (route - spec) / 2, route - spec, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bound_route_bytes(context_, c.max_bytes, rt_->executor());
    // Taken after the call above, which replaces the table; a budget read earlier would belong to
    // the previous table.
    const auto& budget = context_.route_table->byte_budget();
    resolve_served("A");
    resolve_served("B");
    EXPECT_EQ(budget->held(), 2 * route);
    hook_->script(std::optional<ServedRoute>(testing::echo_route()));
    // A and B are already in the call list, so growth from this point is what tells whether C got
    // as far as the engine.
    const std::size_t asked_before = routes_->calls().size();
    EXPECT_EQ(error_of(dispatch(resolve_request("C"))),
              (pb::ModelError{4,
                              fmt::format("model server route memory limit reached: its routes hold at most {} bytes "
                                          "and this route needs {} more; release a route (or end the Join stream "
                                          "that resolved it) before resolving another",
                                          c.max_bytes, c.refused),
                              true, ""}));
    EXPECT_EQ(routes_->calls().size() > asked_before, c.engine_asked);
    EXPECT_EQ(engine_->lookup_route("C"), nullptr);
    EXPECT_EQ(table_entry("C"), std::nullopt);
    // In the second case C's spec had already claimed its bytes when the engine refused. They are
    // held with the converted spec and come back once the failed resolve drops it.
    EXPECT_EQ(budget->held(), 2 * route) << "a refused route holds nothing";

    EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(dispatch(release_request("A")).kind));
    EXPECT_EQ(budget->held(), route);
    resolve_served("C");
    EXPECT_LE(budget->held(), c.max_bytes);
    // The stream's end releases B and C: every byte comes back.
    context_.stream_routes.reset();
    // The routes of an ended stream may be released after the reset returns, so the test polls for
    // it. The time limit turns a release that never comes into a failure below instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (budget->held() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(budget->held(), 0u) << "the ended stream's routes kept their bytes";
    EXPECT_EQ(engine_->lookup_route("B"), nullptr);
  }
}

TEST_F(ModelRequestDispatch, RouteKindsDoNotWaitForTheEngineLock) {
  // The test takes the lock itself, which stands for a running predict without needing a model
  // call. The three dispatches below would hang if their kinds waited for it.
  auto held = context_.engine->mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  resolve_served("A");
  EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(dispatch(release_request("A")).kind));
  EXPECT_TRUE(std::holds_alternative<pb::CloseParticipantResponse>(dispatch(close_request()).kind));

  // Sent asynchronously, because a blocking dispatch would wait for the lock that this same thread
  // holds.
  auto reset = dispatch_async(reset_request("A", {"ep-1"}));
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "a reset takes the lock";
  // Must come before reset.get(), which can return only once the reset has had the lock.
  held->unlock();
  EXPECT_TRUE(std::holds_alternative<pb::ResetAdapterResponse>(reset.get().kind));
}

}  // namespace model_request_dispatch_test
}  // namespace tavrel::model
