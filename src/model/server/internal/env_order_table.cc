// The per-stream order of requests by env id.
#include "model/server/internal/env_order_table.h"

#include <iterator>
#include <utility>

namespace tavrel::model {

asio::awaitable<void> OrderTicket::wait_predecessors() {
  // The waits run one after another, yet the total is only that of the slowest, since a signal set
  // early keeps its value until it is received.
  for (auto& wait : waits) (void)co_await wait.recv();
  waits.clear();
}

void OrderTicket::fire() {
  for (auto& completion : completions) (void)completion.send(true);
  completions.clear();
}

OrderTicket EnvOrderTable::ticket_for_env(const std::optional<std::string>& env_id) {
  OrderTicket ticket;
  auto [fire, wait] = base::make_oneshot<bool>();
  if (env_id) {
    // Extracting the node lets the receiver be moved out of the map. Requests A, B and C on one
    // env id form a chain: B waits for A, and C only for B.
    if (auto tail = tails_.extract(*env_id)) ticket.waits.push_back(std::move(tail.mapped()));
    tails_.insert_or_assign(*env_id, std::move(wait));
  }
  ticket.completions.push_back(std::move(fire));
  prune();
  return ticket;
}

OrderTicket EnvOrderTable::ticket_for_envs(const std::vector<std::string>& env_ids) {
  OrderTicket ticket;
  // The ids must be distinct: a repeated one would extract the tail stored a moment earlier, and
  // the ticket would wait for its own completion.
  for (const auto& env_id : env_ids) {
    if (auto tail = tails_.extract(env_id)) ticket.waits.push_back(std::move(tail.mapped()));
    auto [fire, wait] = base::make_oneshot<bool>();
    tails_.insert_or_assign(env_id, std::move(wait));
    ticket.completions.push_back(std::move(fire));
  }
  prune();
  return ticket;
}

OrderTicket EnvOrderTable::ticket_for_close() {
  OrderTicket ticket;
  // The ticket gets no completions, so nothing can wait for a close.
  for (auto& [env_id, tail] : tails_) ticket.waits.push_back(std::move(tail));
  tails_.clear();
  return ticket;
}

void EnvOrderTable::prune() {
  // A tail already set has nothing left to order: taking its value here
  // changes nothing for anyone.
  for (auto it = tails_.begin(); it != tails_.end();) {
    it = it->second.try_recv().has_value() ? tails_.erase(it) : std::next(it);
  }
}

}  // namespace tavrel::model
