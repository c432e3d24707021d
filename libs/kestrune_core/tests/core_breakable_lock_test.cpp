/*
 * Checks BreakableMutex through its guards: lock() gives access to the held value and unlock()
 * releases it early. A guard that goes away while its holder's exception unwinds leaves the mutex
 * broken, yet every later lock still succeeds and reports broken(). A guard taken and released
 * within unwinding breaks nothing, and eight threads lose no increments.
 */
#include "kestrune/core/breakable_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::core {
namespace {

TEST(BreakableLock, NormalUseLeavesItIntact) {
  BreakableMutex<std::string> m("a");
  {
    auto g = m.lock();
    EXPECT_FALSE(g.broken());
    *g += "b";
  }
  {
    auto g = m.lock();
    g.unlock();  // early release
  }
  auto g = m.lock();
  EXPECT_FALSE(g.broken());
  EXPECT_FALSE(m.is_broken());
  EXPECT_EQ(*g, "ab");
}

TEST(BreakableLock, HolderThatFailsLeavesItBrokenButUsable) {
  BreakableMutex<int> m(0);
  std::thread t([&] {
    try {
      auto g = m.lock();
      *g = 5;
      throw std::runtime_error("holder failed");
    } catch (const std::exception&) {
    }
  });
  t.join();
  EXPECT_TRUE(m.is_broken());
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();  // still taken, and told each time
    EXPECT_TRUE(g.broken());
    EXPECT_EQ(*g, 5) << "what the failing holder left";
  }
}

TEST(BreakableLock, GuardTakenDuringUnwindingAndReleasedNormallyDoesNotBreak) {
  BreakableMutex<> m;
  struct Cleanup {
    BreakableMutex<>& m;
    // Taken after the throw began, so unwinding alone does not count as this holder failing.
    ~Cleanup() { auto g = m.lock(); }  // taken and released while an exception unwinds
  };
  try {
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_broken());
  try {
    throw 2;
  } catch (int) {
    auto g = m.lock();  // inside a handler nothing is unwinding
  }
  EXPECT_FALSE(m.is_broken());
}

TEST(BreakableLock, ExcludesOtherHolders) {
  BreakableMutex<long> m(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      // 8 threads of 20000 increments must add up to 160000; any overlap of holders would lose
      // some.
      for (int i = 0; i < 20000; ++i) ++*m.lock();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(*m.lock(), 160000);
}

}  // namespace
}  // namespace kestrune::core
