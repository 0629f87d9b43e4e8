// EnvOrderTable: keeps the requests of one model Join stream that name the
// same env id one after another, in arrival order, and lets a close run only
// after every earlier request that named an env id.
//
// Each env id maps to its tail: the completion signal of the latest request
// dispatched for it. A request's OrderTicket lists the signals it waits for
// (the tails it replaces) and the signals it fires once handled (its new
// tails). A completion signal is a one-shot: it is set when its request
// fires it, and equally when the request's task ends without firing it (the
// sender is dropped), so a successor never waits for ever.
//
// Ownership and threads: owned by the stream's dispatch task alone, which
// takes tickets in arrival order; it needs no lock. Tickets move to the
// request tasks.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "base/oneshot.h"

namespace tavrel::model {

using CompletionWait = base::OneshotReceiver<bool>;
using CompletionFire = base::OneshotSender<bool>;

struct OrderTicket {
  std::vector<CompletionWait> waits;
  std::vector<CompletionFire> completions;

  // Waits for every signal in `waits`, in order (a dropped sender counts as
  // set).
  asio::awaitable<void> wait_predecessors();
  // Sets every signal in `completions`; later calls do nothing.
  void fire();
};

class EnvOrderTable {
 public:
  // One request on `env_id`, or on no env id: without one it waits for
  // nothing and nobody waits for it.
  OrderTicket ticket_for_env(const std::optional<std::string>& env_id);
  // One request on several distinct env ids (a grouped predict): waits for
  // each id's tail and becomes each id's tail.
  OrderTicket ticket_for_envs(const std::vector<std::string>& env_ids);
  // A close: waits for every tail; the table is left empty.
  OrderTicket ticket_for_close();

  // Env ids with a tail that may still be pending.
  std::size_t size() const { return tails_.size(); }

 private:
  // Forgets every tail that is already set.
  void prune();

  std::unordered_map<std::string, CompletionWait> tails_;
};

}  // namespace tavrel::model
