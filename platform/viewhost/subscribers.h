// The subscribers of the service and their channels: Subscribe, AddInterest (a channel: a
// dynamic view whose changes go to its subscriber), ReadSubscription (one long poll over all the
// subscriber's channels, which sends what fits of their changes and events, in order, and leaves
// the rest for the next pull), RemoveInterest and Unsubscribe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/open_views.h"
#include "platform/viewhost/reply_packet.h"
#include "platform/viewhost/service_calls.h"

namespace Viewhost {

// Borrows the settings, the post office, the factory and the table of open views, which outlive
// it. Any thread.
class Subscribers {
 public:
  Subscribers(const ServiceSettings& settings, Dml::PostOffice& office,
              const Por::Construction::UnitFactory& factory, OpenViews& views);

  Parvel::Server::CallResult Subscribe(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult AddInterest(const Parvel::Server::CallContext& call);
  // One pull at a time per subscriber; another is refused.
  Parvel::Server::CallResult ReadSubscription(const Parvel::Server::CallContext& call);
  // An id the connection gave out and that is gone already is removed already.
  Parvel::Server::CallResult RemoveInterest(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult Unsubscribe(const Parvel::Server::CallContext& call);

 private:
  using Channels = std::map<uint32_t, std::shared_ptr<DynamicView>>;

  // One look of a ReadSubscription: a Read of each of `channels`, until one has something, the
  // channels change or `deadline`; then those not done are stopped, and what each Read brought
  // is held by its channel, or fails it.
  void ReadChannels(const Parvel::Server::CallContext& call, Subscriber& subscriber,
                    const Channels& channels, uint64_t generation,
                    std::chrono::steady_clock::time_point deadline);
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
  const ReplyFrame contentFrame_;  // the reply of ReadSubscription around its items
  const size_t topicFrameBound_;   // the reply of AddInterest without items, largest ids
};

}  // namespace Viewhost
