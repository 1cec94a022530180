// What each connection has open: ids from one count that are never reused, one bound over views,
// channels and those being opened, ids never given out told apart from ids gone already, and a
// connection's end that closes everything it had.
#include "platform/viewhost/open_views.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using Viewhost::DynamicView;
using Viewhost::OpenViews;
using Viewhost::Subscriber;
using Channels = std::map<uint32_t, std::shared_ptr<DynamicView>>;

// A view or channel without a subscription: the table never looks at it.
std::shared_ptr<DynamicView> View() { return std::make_shared<DynamicView>(); }

// Adds a view to `connection` in a slot of its own; its id, 0 when it could not.
uint32_t AddView(OpenViews& views, uint32_t connection) {
  OpenViews::Slot slot(views, connection);
  if (!slot.Take()) return 0;
  return views.AddView(connection, View(), slot);
}

TEST(OpenViewsTest, IdsComeFromOneCountPerConnectionAndAreNeverReused) {
  OpenViews views(64);
  EXPECT_EQ(AddView(views, 1), 1u);
  uint32_t subscriber = 0;
  ASSERT_EQ(views.AddSubscriber(1, subscriber), OpenViews::Added::kDone);
  EXPECT_EQ(subscriber, 2u);
  OpenViews::Slot slot(views, 1);
  ASSERT_TRUE(slot.Take());
  uint32_t channel = 0;
  ASSERT_EQ(views.AddChannel(1, subscriber, View(), slot, channel), OpenViews::Added::kDone);
  EXPECT_EQ(channel, 3u);
  ASSERT_NE(views.TakeView(1, 1), nullptr);
  EXPECT_EQ(views.FindView(1, 1), nullptr);
  EXPECT_EQ(AddView(views, 1), 4u);  // not 1 again
  // Another connection counts on its own and sees nothing of the first's.
  EXPECT_EQ(AddView(views, 2), 1u);
  EXPECT_EQ(views.FindSubscriber(2, subscriber), nullptr);
  EXPECT_NE(views.FindSubscriber(1, subscriber), nullptr);
}

TEST(OpenViewsTest, ViewsChannelsAndThoseBeingOpenedShareOneBoundAndSubscribersHaveTheirOwn) {
  OpenViews views(3);
  ASSERT_EQ(AddView(views, 1), 1u);
  uint32_t subscriber = 0;
  ASSERT_EQ(views.AddSubscriber(1, subscriber), OpenViews::Added::kDone);
  {
    OpenViews::Slot slot(views, 1);
    ASSERT_TRUE(slot.Take());
    uint32_t channel = 0;
    ASSERT_EQ(views.AddChannel(1, subscriber, View(), slot, channel), OpenViews::Added::kDone);
  }
  {
    OpenViews::Slot opening(views, 1);
    ASSERT_TRUE(opening.Take());
    OpenViews::Slot another(views, 1);
    EXPECT_FALSE(another.Take());  // a view, a channel and one being opened: full
    EXPECT_EQ(AddView(views, 2), 1u);
  }
  // The slot that was never filled has been given back.
  EXPECT_NE(AddView(views, 1), 0u);
  EXPECT_EQ(AddView(views, 1), 0u);
  // Subscribers count apart from views and channels, up to the same number.
  for (int more = 0; more < 2; ++more) {
    ASSERT_EQ(views.AddSubscriber(1, subscriber), OpenViews::Added::kDone);
  }
  EXPECT_EQ(views.AddSubscriber(1, subscriber), OpenViews::Added::kTooMany);
}

TEST(OpenViewsTest, IdsNeverGivenOutAreRefusedAndIdsGoneAlreadyAreRemovedAlready) {
  OpenViews views(64);
  uint32_t subscriber = 0;
  ASSERT_EQ(views.AddSubscriber(1, subscriber), OpenViews::Added::kDone);
  OpenViews::Slot slot(views, 1);
  ASSERT_TRUE(slot.Take());
  uint32_t number = 0;
  ASSERT_EQ(views.AddChannel(1, subscriber, View(), slot, number), OpenViews::Added::kDone);
  const std::shared_ptr<Subscriber> found = views.FindSubscriber(1, subscriber);
  ASSERT_NE(found, nullptr);
  const uint64_t before = found->generation.load();

  // In order: the fifth removes the channel, those after it find it gone.
  struct Case {
    uint32_t subscriber;
    uint32_t channel;
    bool known;    // ids the connection gave out
    bool removes;  // a channel that is there
  };
  const Case cases[] = {
      {0, number, false, false},         {subscriber, 0, false, false},
      {subscriber, 99, false, false},    {99, number, false, false},
      {subscriber, number, true, true},  {subscriber, number, true, false},
      {number, subscriber, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.subscriber) + "/" + std::to_string(c.channel));
    std::shared_ptr<DynamicView> removed;
    EXPECT_EQ(views.RemoveChannel(1, c.subscriber, c.channel, removed), c.known);
    EXPECT_EQ(removed != nullptr, c.removes);
    if (removed) {
      EXPECT_TRUE(removed->closed.load());
    }
  }
  EXPECT_GT(found->generation.load(), before);
  // The removal is told once, at the subscriber's next look.
  Channels channels;
  uint64_t generation = 0;
  std::vector<uint32_t> told;
  ASSERT_TRUE(views.Look(*found, channels, generation, told));
  EXPECT_TRUE(channels.empty());
  EXPECT_EQ(told, std::vector<uint32_t>{number});
  ASSERT_TRUE(views.Look(*found, channels, generation, told));
  EXPECT_TRUE(told.empty());

  Channels gone;
  EXPECT_FALSE(views.RemoveSubscriber(1, 99, gone));
  EXPECT_TRUE(views.RemoveSubscriber(1, subscriber, gone));
  EXPECT_TRUE(found->closed.load());
  EXPECT_TRUE(views.RemoveSubscriber(1, subscriber, gone));  // gone already
  EXPECT_FALSE(views.Look(*found, channels, generation, told));
}

TEST(OpenViewsTest, AConnectionThatEndsClosesEverythingItHad) {
  OpenViews views(64);
  ASSERT_EQ(AddView(views, 1), 1u);
  const std::shared_ptr<DynamicView> view = views.FindView(1, 1);
  uint32_t subscriber = 0;
  ASSERT_EQ(views.AddSubscriber(1, subscriber), OpenViews::Added::kDone);
  const std::shared_ptr<DynamicView> channel = View();
  OpenViews::Slot slot(views, 1);
  ASSERT_TRUE(slot.Take());
  uint32_t number = 0;
  ASSERT_EQ(views.AddChannel(1, subscriber, channel, slot, number), OpenViews::Added::kDone);
  const std::shared_ptr<Subscriber> found = views.FindSubscriber(1, subscriber);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(AddView(views, 2), 1u);

  views.CloseConnection(1);
  EXPECT_TRUE(view->closed.load());
  EXPECT_TRUE(found->closed.load());
  EXPECT_TRUE(channel->closed.load());
  EXPECT_EQ(views.FindView(1, 1), nullptr);
  EXPECT_EQ(views.FindSubscriber(1, subscriber), nullptr);
  EXPECT_EQ(views.DropChannel(1, *found, number), nullptr);
  // The other connection keeps its own; a connection's ids start again only as a new one.
  EXPECT_NE(views.FindView(2, 1), nullptr);
  EXPECT_EQ(AddView(views, 1), 1u);
}

}  // namespace
