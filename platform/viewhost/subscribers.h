// The subscribers of the service and their channels: Subscribe, AddInterest (a channel: a
// dynamic view whose changes go to its subscriber), ReadSubscription (one long poll over all the
// subscriber's channels, which sends what fits of their changes and events, in order, and leaves
// the rest for the next pull), RemoveInterest and Unsubscribe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/open_views.h"
#include "platform/viewhost/parked_pulls.h"
#include "platform/viewhost/reply_packet.h"
#include "platform/viewhost/service_calls.h"

namespace Viewhost {

// Borrows the settings, the post office, the factory, the table of open views and the timer of
// parked pulls, which outlive it; the timer must have stopped (ending every pull still parked)
// before it goes. Any thread.
class Subscribers {
 public:
  Subscribers(const ServiceSettings& settings, Dml::PostOffice& office,
              const Por::Construction::UnitFactory& factory, OpenViews& views, ParkedPulls& parked);

  Parvel::Server::CallResult Subscribe(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult AddInterest(const Parvel::Server::CallContext& call);
  // One pull at a time per subscriber; another is refused. A pull that has to wait for changes
  // is left pending with the transport (the calling thread is free at once): a Read's
  // completion, a change of the channels, the long poll's end, an Unsubscribe, the call's cancel
  // or its connection's end completes it. A call from outside the transport waits on its own
  // thread instead.
  Parvel::Server::CallResult ReadSubscription(const Parvel::Server::CallContext& call);
  // An id the connection gave out and that is gone already is removed already.
  Parvel::Server::CallResult RemoveInterest(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult Unsubscribe(const Parvel::Server::CallContext& call);

 private:
  using Channels = std::map<uint32_t, std::shared_ptr<DynamicView>>;
  class ParkedRead;
  // The Read of one channel in a round of a ReadSubscription.
  struct ChannelRead {
    uint32_t number;
    std::shared_ptr<DynamicView> channel;
    std::shared_ptr<PendingRead> pull;
    bool stopped = false;  // by the pull, not done when its round's wait ended
  };

  // The start of a round of a ReadSubscription: the subscriber's channels now and their
  // generation, with the channels removed since the last look noted as events to tell. False
  // once the subscriber has closed.
  bool LookAt(Subscriber& subscriber, Channels& channels, uint64_t& generation);
  // A Read of each of `channels`, each waking the subscriber when it completes.
  std::vector<ChannelRead> StartReads(Subscriber& subscriber, const Channels& channels);
  // The end of a round, once its Reads are done or given up: what each Read brought is held by
  // its channel, or fails it (a Read not done fails its channel for the stop bound).
  void Settle(uint32_t connectionId, Subscriber& subscriber, std::vector<ChannelRead>& reads);
  // The reply of a ReadSubscription that ends: Content, or the subscriber's being unknown once
  // it has closed.
  Parvel::Server::CallResult Reply(uint32_t connectionId, uint32_t subscriberId,
                                   Subscriber& subscriber, const Channels& channels);
  // Drops the channel `number` of `subscriber` and tells the client its `error`.
  void Fail(uint32_t connectionId, Subscriber& subscriber, uint32_t number,
            const Common::Error& error);
  // Whether a pull has something to send: events, or changes or a failure that a channel holds.
  static bool Ready(const Subscriber& subscriber, const Channels& channels);
  // The reply of a ReadSubscription: what fits, in order, of the events told before, each
  // channel's changes and then its failure, and the events of this pull.
  std::string Content(uint32_t connectionId, Subscriber& subscriber, const Channels& channels);

  const ServiceSettings& settings_;
  Dml::PostOffice& office_;
  const Por::Construction::UnitFactory& factory_;
  OpenViews& views_;
  ParkedPulls& parked_;
  const ReplyFrame contentFrame_;  // the reply of ReadSubscription around its items
  const size_t topicFrameBound_;   // the reply of AddInterest without items, largest ids
};

}  // namespace Viewhost
