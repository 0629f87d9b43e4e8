// Workflow editions: the textual order, the two-party choice with its
// failure text, and the three-tier floor with its failure text and the WARN
// event when the runtime is the limiting tier.
#include "wire/workflow_edition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"

namespace tavrel::wire {
namespace workflow_edition_test {

using Editions = std::vector<std::string>;

// Checks the edition order first, then the two-party choice, then the three-tier floor built on
// both. The two constants drive most cases: this one must be an edition the build supports, the
// other must rank higher and be unsupported. The floor tests open a LogCapture before the call and
// then look at both the returned value and the events, since the warning is a side effect that the
// result does not show.
const std::string kOurs = "2026.06-0.1.0-rc.8";
// Ranks above kOurs because the bases already differ, "2026.07" against "2026.06". If the build
// came to support it, the cases where the runtime is the limit would no longer hold.
const std::string kNewer = "2026.07-0.2.0";

TEST(CompareEditions, IsTextualBaseFirst) {
  struct Row {
    const char* a;
    const char* b;
    std::strong_ordering expected;
    const char* why;
  };
  // In the last row the byte 0xC3 is 195 and 'z' is 122, so the first text is greater. Compared as
  // signed chars, 0xC3 would be negative and the order would flip.
  const Row rows[] = {
      {"2026.06-0.1.0-rc.8", "2026.06-0.1.0-rc.10", std::strong_ordering::greater, "byte 8 > byte 1"},
      {"2026.06", "2026.06-a", std::strong_ordering::less, "a remainder ranks above none"},
      {"2026.0", "2026.06", std::strong_ordering::less, "a proper prefix is smaller"},
      {"2026.07-0", "2026.06-9", std::strong_ordering::greater, "the base decides before the remainder"},
      {"2026.06-", "2026.06", std::strong_ordering::greater, "an empty remainder is still a remainder"},
      {"2026.06-x-y", "2026.06-x-y", std::strong_ordering::equal, ""},
      {"a-\xC3\xA9", "a-z", std::strong_ordering::greater, "bytes compare unsigned"},
  };
  for (const Row& row : rows) EXPECT_EQ(compare_editions(row.a, row.b), row.expected) << row.a << " vs " << row.b << ": " << row.why;
}

TEST(NegotiateEdition, FindsTheSharedEditionOrNothing) {
  // The padding counts neither for the match nor in the answer, which is the trimmed edition.
  EXPECT_EQ(negotiate_edition(Editions{" 2026.06-0.1.0-rc.8"}), kOurs);
  EXPECT_EQ(negotiate_edition(Editions{kNewer, "2026.06-0.1.0-rc.8\t"}), kOurs);
  EXPECT_EQ(negotiate_edition(Editions{}), std::nullopt);
  // "2026.06" is the base of kOurs, yet it does not match: the whole trimmed text must be equal,
  // not just the base.
  EXPECT_EQ(negotiate_edition(Editions{kNewer, "2026.06"}), std::nullopt);
}

TEST(NoMutualEditionError, PassesAChoiceAndOtherwiseListsBothSides) {
  // A choice that is set passes through even beside an empty offer, so the list matters only for
  // the failure text.
  EXPECT_EQ(no_mutual_edition_error(kOurs, Editions{}), kOurs);

  auto none = no_mutual_edition_error(std::nullopt, Editions{});
  ASSERT_FALSE(none.has_value());
  // Spells out the supported list, so adding an edition to the build changes this text. message()
  // puts "handshake failed: " in front, which the value compared in the next case does not
  // contain.
  EXPECT_EQ(none.error().message(),
            "handshake failed: no mutual workflow edition with the env: env offered [], this runtime "
            "supports [2026.06-0.1.0-rc.8]");

  // The entry " b" keeps its space, so the joined text has two spaces after the comma, one from
  // the separator and one from the entry.
  auto two = no_mutual_edition_error(std::nullopt, Editions{"a", " b"});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(), ProtocolError::handshake_failed(
                             "no mutual workflow edition with the env: env offered [a,  b], this runtime "
                             "supports [2026.06-0.1.0-rc.8]"))
      << "offered entries appear as received";
}

TEST(BestCommonEdition, PicksTheGreatestEntryPresentEverywhere) {
  struct Row {
    std::vector<Editions> lists;
    std::optional<std::string> expected;
    const char* why;
  };
  // In the first row "c-0" wins although it stands last in the first list and has the lowest
  // remainder, because its base is the greatest. In the fourth row each entry is missing from one
  // of the three lists, so sharing it with just one other list is not enough.
  const Row rows[] = {
      {{{"b-1", "a-2", "c-0"}, {"c-0", "a-2", "b-1"}}, "c-0", "by the order, not by position"},
      {{{" x-1 ", "x-0"}, {"x-1", "x-0"}}, "x-1", "trimmed before comparing, returned trimmed"},
      {{{"", "  ", "x-0"}, {"", "x-0"}}, "x-0", "blank entries never count"},
      {{{"x-1", "x-0"}, {"x-1"}, {"x-0"}}, std::nullopt, "must be in every list"},
      {{{"x-1"}, {}}, std::nullopt, "an empty list fails everything"},
      {{{"x-1"}}, "x-1", "a single list only needs a non-blank entry"},
      {{}, std::nullopt, "no lists"},
  };
  for (const Row& row : rows) EXPECT_EQ(best_common_edition(row.lists), row.expected) << row.why;
}

TEST(MutualEditions, GivesTheThreeWayAndTheEnvModelChoice) {
  // Environment and model both hold the two editions, in opposite order, and would choose kNewer.
  // The runtime has only kOurs, which sets the three-way edition.
  EXPECT_EQ(mutual_editions({kNewer, kOurs}, {kOurs, kNewer}, {kOurs}), (MutualEditions{kOurs, kNewer}));
  EXPECT_EQ(mutual_editions({kOurs}, {kOurs}, {kOurs}), (MutualEditions{kOurs, kOurs}));
  // Environment and model do agree here, but without a three-way edition there is no partial
  // result.
  EXPECT_EQ(mutual_editions({kNewer}, {kNewer}, {kOurs}), std::nullopt);
}

// Narrows the capture to the floor's own target, so events logged under other targets cannot upset
// the counts.
std::vector<base::log::CapturedEvent> floor_events(const base::log::LogCapture& capture) {
  return capture.with_target("tavrel_grpc::floor");
}

TEST(NegotiateWorkflowFloor, RunsAtTheSharedEditionQuietly) {
  base::log::LogCapture capture;
  // Only two lists are passed; the runtime's comes from the build itself. The model's entry is
  // padded to show that trimming applies here too.
  auto floor = negotiate_workflow_floor({kOurs}, {" " + kOurs});
  ASSERT_TRUE(floor.has_value()) << floor.error().message();
  EXPECT_EQ(*floor, (MutualEditions{kOurs, kOurs}));
  EXPECT_TRUE(floor_events(capture).empty());
}

TEST(NegotiateWorkflowFloor, WarnsWhenTheRuntimeCapsTheSession) {
  base::log::LogCapture capture;
  auto floor = negotiate_workflow_floor({kNewer, kOurs}, {kOurs, kNewer});
  ASSERT_TRUE(floor.has_value()) << floor.error().message();
  EXPECT_EQ(*floor, (MutualEditions{kOurs, kNewer}));

  const auto events = floor_events(capture);
  // An ASSERT, because the checks below index events[0], which would be out of range if nothing
  // was logged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "runtime is the limiting tier: env and model support workflow edition 2026.07-0.2.0 but this "
            "runtime caps the session to 2026.06-0.1.0-rc.8 \u2014 upgrade the runtime to run at the "
            "newer edition");
  // The selected edition is the three-way one the session runs at; the desired one is what
  // environment and model would have chosen alone.
  EXPECT_EQ(events[0].field("selected_workflow_edition"), kOurs);
  EXPECT_EQ(events[0].field("desired_workflow_edition"), kNewer);
}

TEST(NegotiateWorkflowFloor, FailsWithAllThreeListsInDebugForm) {
  base::log::LogCapture capture;
  // The empty model list rules out a match although the environment offers a supported edition.
  // The quote in the second entry shows that the lists are escaped as well as quoted.
  auto floor = negotiate_workflow_floor({kOurs, "q\"uote"}, {});
  ASSERT_FALSE(floor.has_value());
  const ProtocolError* protocol = floor.error().as<ProtocolError>();
  ASSERT_NE(protocol, nullptr) << floor.error().message();
  EXPECT_EQ(*protocol,
            ProtocolError::handshake_failed(
                "no mutual workflow edition across env, model, and runtime: env=[\"2026.06-0.1.0-rc.8\", "
                "\"q\\\"uote\"], model=[], runtime=[\"2026.06-0.1.0-rc.8\"]; the runtime re-frames "
                "env<->model traffic, so a session can only run at an edition all three support"));
  // With no three-way edition the call returns before the warning step, so the error is the sole
  // report.
  EXPECT_TRUE(floor_events(capture).empty());
}

}  // namespace workflow_edition_test
}  // namespace tavrel::wire
