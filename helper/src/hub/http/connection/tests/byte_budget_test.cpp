// The byte budget: charges share one limit, give their bytes back when
// dropped and may pass them on to each other; a waiter is woken once, by the
// next give-back or at once when bytes are free.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "hub/http/connection/byte_budget.h"

namespace orvani::hub {
namespace {

TEST(ByteBudget, ChargesShareTheLimit) {
  // Each step grows (or drops) one of two charges, or moves up to `grow`
  // bytes into it from the other; `got` is what it took.
  struct Step {
    int charge;  // 0 or 1
    std::size_t grow;
    bool drop;  // instead of growing
    std::size_t got;
    bool from_other = false;  // take_from the other charge instead of the budget
  };
  const struct {
    const char* name;
    std::size_t limit;
    std::vector<Step> steps;
    std::size_t held;  // at the end
  } rows[] = {
      {"under the limit each gets what it asks", 10, {{0, 4, false, 4}, {1, 5, false, 5}}, 9},
      {"the last one gets what is left, then nothing", 10, {{0, 4, false, 4}, {1, 8, false, 6}, {0, 1, false, 0}},
       10},
      {"a dropped charge gives all its bytes back", 10,
       {{0, 4, false, 4}, {1, 8, false, 6}, {0, 0, true, 0}, {1, 5, false, 4}}, 10},
      {"a zero limit grants nothing", 0, {{0, 1, false, 0}}, 0},
      {"bytes moved between charges stay held, and the moved-from gives back only the rest", 10,
       {{0, 6, false, 6}, {1, 4, false, 4, true}, {0, 0, true, 0}, {0, 8, false, 6}}, 10},
      {"a move takes no more than the other holds", 10,
       {{0, 3, false, 3}, {1, 5, false, 3, true}, {1, 0, true, 0}}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ByteBudget budget(row.limit);
    std::optional<ByteBudget::Charge> charges[2];
    charges[0].emplace(budget);
    charges[1].emplace(budget);
    for (const Step& step : row.steps) {
      if (step.drop) {
        charges[step.charge].reset();
      } else if (step.from_other) {
        EXPECT_EQ(charges[step.charge]->take_from(*charges[1 - step.charge], step.grow), step.got);
      } else {
        EXPECT_EQ(charges[step.charge]->grow(step.grow), step.got);
      }
    }
    EXPECT_EQ(budget.held(), row.held);
  }
}

TEST(ByteBudget, NoBytesMoveBetweenBudgets) {
  ByteBudget one(10);
  ByteBudget other(10);
  ByteBudget::Charge from(other);
  ASSERT_EQ(from.grow(5), 5u);
  ByteBudget::Charge to(one);
  EXPECT_EQ(to.take_from(from, 5), 0u);
  ByteBudget::Charge none;
  EXPECT_EQ(none.take_from(from, 5), 0u) << "a charge of no budget would never give them back";
  EXPECT_EQ(from.bytes(), 5u);
  EXPECT_EQ(other.held(), 5u);
}

TEST(ByteBudget, WaitersAreWokenOnceByTheNextGiveBack) {
  ByteBudget budget(8);
  int early = 0;
  budget.wait([&] { ++early; });
  EXPECT_EQ(early, 1) << "bytes are free: the waiter is woken at once";

  ByteBudget::Charge holder(budget);
  ASSERT_EQ(holder.grow(8), 8u);
  int first = 0, second = 0;
  budget.wait([&] { ++first; });
  budget.wait([&] { ++second; });
  EXPECT_EQ(first + second, 0) << "woken while the budget is exhausted";

  // A moved charge holds its bytes; the move gives nothing back.
  ByteBudget::Charge moved = std::move(holder);
  EXPECT_EQ(first + second, 0);
  EXPECT_EQ(budget.held(), 8u);

  moved.release();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  ASSERT_EQ(moved.grow(8), 8u);
  moved.release();
  EXPECT_EQ(first, 1) << "a waiter was woken twice";
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace orvani::hub
